// How the bytes that come off the line reach the host under each delivery
// rule, seen from the host's end of a real pty: the slave opened in raw mode
// and read with poll, each read() taken as one bunch. Timing bounds allow for
// a loaded machine: a late reader can only merge bunches or see them later,
// never see more bunches than the adapter made.
#include <algorithm>
#include <cerrno>

#include "sim_fixture.h"

namespace simtest {
namespace {

using q417sim::Delivery;
using q417sim::TracePacket;
using q417sim::VirtualInstrument;

// What one read() returned, and when.
struct Chunk {
    int64_t us;
    Bytes bytes;
};

// Reads until `count` bytes are in or the deadline passes; whatever one
// read() returns is one chunk.
std::vector<Chunk> readChunks(const HostSide& host, size_t count, int timeoutMs) {
    std::vector<Chunk> chunks;
    size_t total = 0;
    const int64_t deadline = VirtualInstrument::nowUs() + int64_t(timeoutMs) * 1000;
    while (total < count) {
        const int64_t leftMs = (deadline - VirtualInstrument::nowUs()) / 1000;
        if (leftMs <= 0) break;
        pollfd p{host.fd(), POLLIN, 0};
        if (::poll(&p, 1, int(leftMs)) <= 0) continue;
        uint8_t buf[4096];
        const ssize_t n = ::read(host.fd(), buf, std::min(sizeof buf, count - total));
        if (n > 0) {
            chunks.push_back({VirtualInstrument::nowUs(), Bytes(buf, buf + n)});
            total += size_t(n);
        } else if (n == 0 || errno != EAGAIN) {
            break;
        }
    }
    return chunks;
}

Bytes joined(const std::vector<Chunk>& chunks) {
    Bytes all;
    for (const Chunk& c : chunks) all.insert(all.end(), c.bytes.begin(), c.bytes.end());
    return all;
}

int64_t medianOf(std::vector<int64_t> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The gaps between successive chunks, in microseconds.
std::vector<int64_t> gapsOf(const std::vector<Chunk>& chunks) {
    std::vector<int64_t> gaps;
    for (size_t i = 1; i < chunks.size(); ++i) gaps.push_back(chunks[i].us - chunks[i - 1].us);
    return gaps;
}

// The most bunches a timer of this period can make between the first chunk
// and the last: one per tick, with an allowance for a first bunch read late.
size_t mostBunches(const std::vector<Chunk>& chunks, int64_t periodUs) {
    if (chunks.empty()) return 0;
    const int64_t span = chunks.back().us - chunks.front().us;
    return size_t((span + 50000) / periodUs) + 3;
}

class DeliveryTest : public SimTest {
  protected:
    // A paced instrument at `speed`, signed on with a scan interval of
    // `ticks` + 1 ticks and a constant input, delivering by `delivery`.
    void startScanning(const Delivery& delivery, speed_t speed, uint32_t ticks) {
        q417sim::SimOptions o = fast();
        o.pacing = true;
        o.delivery = delivery;
        o.signals[0] = q417sim::SignalSource::constant(1000);  // 0xFE 0x99 0x19
        startSim(o, speed);
        syncAndSpeed(0);
        modeLoad(0, 0x30, 2, 96, 0);
        intervalLoad(ticks);
        firstSeq = nextSeq();
        ASSERT_EQ(host.exchange(packet(139, 0), 1, 3000), Bytes{139});
        received = {139};
    }

    uint64_t nextSeq() const {
        const auto all = sim->trace();
        return all.empty() ? 1 : all.back().seq + 1;
    }

    // Stops the scan and reads up to its echo, which follows whole records.
    void stopScanning() {
        host.sendPacket(138, 0);
        for (;;) {
            const Bytes b = host.read(1, 2000);
            ASSERT_EQ(b.size(), 1u) << "no stop echo";
            received.push_back(b[0]);
            if (received.size() % 3 == 2 && b[0] == 138) break;  // 139, records, 138
        }
        ASSERT_TRUE(sim->waitUntil([&] { return !sim->state().scanning; }, 2000));
    }

    // Every packet to the host since firstSeq, once each has reached it.
    std::vector<TracePacket> deliveredSinceStart() {
        EXPECT_TRUE(sim->waitUntil(
            [&] {
                for (const auto& p : sim->traceSince(firstSeq))
                    if (p.dir == TracePacket::Dir::SimToHost && p.hostUs < 0) return false;
                return true;
            },
            3000));
        std::vector<TracePacket> out;
        for (const auto& p : sim->traceSince(firstSeq))
            if (p.dir == TracePacket::Dir::SimToHost) out.push_back(p);
        return out;
    }

    // The host got exactly what went onto the line, in its order.
    void expectReceivedIsWhatTheLineSent() {
        Bytes traced;
        for (const auto& p : deliveredSinceStart()) {
            EXPECT_GT(p.hostUs, 0) << p.kind;
            EXPECT_GE(p.hostUs, p.lastUs) << p.kind;
            traced.insert(traced.end(), p.bytes.begin(), p.bytes.end());
        }
        EXPECT_EQ(received, traced);
    }

    uint64_t firstSeq = 1;
    Bytes received;  // everything the host read since the scan started
};

TEST_F(DeliveryTest, LatencyTimerHandsOnAScanInBunchesThatCanEndInsideARecord) {
    startScanning(Delivery::latencyTimer(16), B9600, 47);  // a record each 10 ms
    // A second of records: 100 of them.
    const std::vector<Chunk> chunks = readChunks(host, 300, 5000);
    const Bytes bytes = joined(chunks);
    ASSERT_EQ(bytes.size(), 300u);
    received.insert(received.end(), bytes.begin(), bytes.end());

    // No more bunches than the timer has ticks, far fewer than records.
    EXPECT_LE(chunks.size(), mostBunches(chunks, 16000));
    EXPECT_LT(chunks.size(), 80u);
    // A reader that keeps up sees them about a timer period apart.
    EXPECT_GE(medianOf(gapsOf(chunks)), 12000);
    // A tick falls inside a record now and then: that bunch ends mid-record.
    size_t at = 0, cutRecords = 0;
    for (const Chunk& c : chunks) {
        at += c.bytes.size();
        if (at % 3 != 0) ++cutRecords;
    }
    EXPECT_GE(cutRecords, 1u);

    stopScanning();
    expectReceivedIsWhatTheLineSent();
    // The line times keep the schedule: the records are 10 ms apart there.
    std::vector<int64_t> lineGaps;
    int64_t last = -1;
    for (const auto& p : sim->traceSince(firstSeq)) {
        if (p.kind != "record") continue;
        if (last >= 0) lineGaps.push_back(p.firstUs - last);
        last = p.firstUs;
    }
    EXPECT_NEAR(double(medianOf(lineGaps)), 10000.0, 1500.0);
}

TEST_F(DeliveryTest, IdleFlushHandsOnEachRecordWhole) {
    startScanning(Delivery::idleFlush(4), B9600, 47);
    const std::vector<Chunk> chunks = readChunks(host, 150, 5000);
    const Bytes bytes = joined(chunks);
    ASSERT_EQ(bytes.size(), 150u);
    received.insert(received.end(), bytes.begin(), bytes.end());
    // Every bunch ends where a record ends (a late reader may take several).
    size_t at = 0;
    for (const Chunk& c : chunks) {
        at += c.bytes.size();
        EXPECT_EQ(at % 3, 0u) << "a bunch ends inside a record";
    }
    stopScanning();
    expectReceivedIsWhatTheLineSent();
    // Each record waited for four quiet character times after its last byte.
    for (const auto& p : sim->traceSince(firstSeq)) {
        if (p.kind == "record") {
            EXPECT_GE(p.hostUs - p.lastUs, 4 * 1041) << p.seq;
        }
    }
}

TEST_F(DeliveryTest, PassThroughStillHandsOnEachByteAtTheLineRate) {
    // At 1200 baud a character takes 8.3 ms: a record's three bytes come
    // 8.3 ms apart, each on its own.
    startScanning(Delivery::passThrough(), B1200, 479);  // a record each 100 ms
    const std::vector<Chunk> chunks = readChunks(host, 30, 5000);
    const Bytes bytes = joined(chunks);
    ASSERT_EQ(bytes.size(), 30u);
    received.insert(received.end(), bytes.begin(), bytes.end());
    // Within a record the host sees each byte about a character time after
    // the one before it.
    std::vector<int64_t> byteGaps;
    size_t at = 0;
    int64_t previous = 0;
    for (const Chunk& c : chunks) {
        for (size_t i = 0; i < c.bytes.size(); ++i, ++at) {
            if (at % 3 != 0) byteGaps.push_back(c.us - previous);
            previous = c.us;
        }
    }
    ASSERT_EQ(byteGaps.size(), 20u);
    EXPECT_GE(medianOf(byteGaps), 5000);
    EXPECT_LE(medianOf(byteGaps), 12500);
    EXPECT_GE(chunks.size(), 15u);
    stopScanning();
    expectReceivedIsWhatTheLineSent();
    // Handed on as each byte left the line.
    std::vector<int64_t> held;
    for (const auto& p : sim->traceSince(firstSeq))
        if (p.kind == "record") held.push_back(p.hostUs - p.lastUs);
    EXPECT_LT(medianOf(held), 5000);
}

TEST_F(DeliveryTest, InjectedBytesAreBunchedLikeEverythingElse) {
    q417sim::SimOptions o = fast();
    o.pacing = true;
    o.delivery = Delivery::idleFlush(4);
    startSim(o, B9600);
    firstSeq = nextSeq();
    Bytes noise;
    for (uint8_t i = 0; i < 20; ++i) noise.push_back(uint8_t(0x40 + i));
    sim->injectBytes(noise);
    // Twenty bytes back to back on the line, then quiet: one bunch.
    const std::vector<Chunk> chunks = readChunks(host, 20, 3000);
    received = joined(chunks);
    EXPECT_EQ(received, noise);
    EXPECT_LE(chunks.size(), 2u);
    expectReceivedIsWhatTheLineSent();
    const auto p = lastPacket("noise");
    ASSERT_TRUE(p);
    EXPECT_GE(p->lastUs - p->firstUs, 19 * 1041 - 500);
    EXPECT_GE(p->hostUs - p->lastUs, 4 * 1041);
}

TEST_F(DeliveryTest, GarbageIsBunchedByTheLatencyTimer) {
    q417sim::SimOptions o = fast();
    o.pacing = true;
    o.delivery = Delivery::latencyTimer(16);
    startSim(o, B9600);
    firstSeq = nextSeq();
    sim->setGarbageRate(500);
    const std::vector<Chunk> chunks = readChunks(host, 200, 5000);
    received = joined(chunks);
    ASSERT_EQ(received.size(), 200u);
    EXPECT_LE(chunks.size(), mostBunches(chunks, 16000));
    EXPECT_LT(chunks.size(), 100u);
    sim->setGarbageRate(0);
    // What is still on its way arrives too; then the host has it all.
    size_t sent = 0;
    for (const auto& p : deliveredSinceStart()) sent += p.bytes.size();
    ASSERT_GE(sent, received.size());
    const Bytes rest = host.read(sent - received.size(), 2000);
    received.insert(received.end(), rest.begin(), rest.end());
    expectReceivedIsWhatTheLineSent();
    for (const auto& p : sim->traceSince(firstSeq)) EXPECT_EQ(p.kind, "garbage");
}

// What the adapter holds when its port goes is lost, and the trace says so.
TEST_F(DeliveryTest, WhatTheAdapterHoldsIsLostWhenTheHostLetsGoOrThePortHangsUp) {
    q417sim::SimOptions o = fast();
    o.pacing = true;
    // A second of quiet before a packet goes: time enough to close the port.
    o.delivery = Delivery::idleFlush(1000);
    startSim(o, B9600);
    auto onTheLine = [&] {
        const auto p = lastPacket("noise");
        return p && p->lastUs > 0;
    };

    sim->injectBytes({1, 2, 3});
    ASSERT_TRUE(sim->waitUntil(onTheLine, 2000));
    host.close();
    ASSERT_TRUE(sim->waitUntil([&] { return lastPacket("noise")->hostUs == 0; }, 2000));
    EXPECT_GT(lastPacket("noise")->lastUs, 0);  // it did leave the line

    // A new host gets only what comes after it.
    ASSERT_TRUE(host.open(sim->slavePath()));
    ASSERT_TRUE(sim->waitUntil([&] { return sim->state().hostRaw; }, 2000));
    sim->setDelivery(Delivery::passThrough());
    sim->injectBytes({9});
    EXPECT_EQ(host.read(1, 2000), Bytes{9});

    sim->setDelivery(Delivery::idleFlush(1000));
    sim->injectBytes({4, 5, 6});
    ASSERT_TRUE(sim->waitUntil(
        [&] {
            const auto p = lastPacket("noise");
            return p && p->bytes == Bytes{4, 5, 6} && p->lastUs > 0;
        },
        2000));
    sim->hangUp();
    EXPECT_EQ(lastPacket("noise")->hostUs, 0);
    host.close();
    ASSERT_TRUE(sim->replug());
    ASSERT_TRUE(host.open(sim->slavePath()));
    ASSERT_TRUE(sim->waitUntil([&] { return sim->state().hostRaw; }, 2000));
    sim->setDelivery(Delivery::passThrough());
    EXPECT_EQ(host.exchange({0}, 1), Bytes{3});
}

TEST_F(DeliveryTest, ChangingTheDeliveryAtRunTimeTakesEffect) {
    q417sim::SimOptions o = fast();
    o.pacing = true;
    startSim(o, B9600);
    // Pass-through: an answer within a few character times.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(host.exchange({0}, 1), Bytes{3});
    EXPECT_LT(msSince(t0), 200);
    // A 500 ms timer: the second of two exchanges, started after the first
    // answer came at a tick, waits for the next tick.
    sim->setDelivery(Delivery::latencyTimer(500));
    EXPECT_EQ(host.exchange({0}, 1, 3000), Bytes{3});
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(host.exchange({0}, 1, 3000), Bytes{3});
    EXPECT_GE(msSince(t0), 400);
}

}  // namespace
}  // namespace simtest
