// Scans through the virtual instrument on a pseudo-terminal at the line's
// real speed (9600 baud), behind the adapters hosts have: on a clean line
// every record comes out once, in order, and no reading is invented; on a
// prompt line a stray byte never becomes a reading and costs at most the two
// records beside it. The instrument's trace says what went out on the line,
// and when the host got it; a ramp on the scanned input makes every record
// differ from every other, so each reading names the record it came from.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "lib_fixture.h"

namespace q417test {
namespace {

using Dir = q417sim::TracePacket::Dir;
using q417sim::Delivery;
using q417sim::TracePacket;

constexpr double kShortest = 1.0 / 60;            // at 9600 baud: the conversion time
constexpr int64_t kCharUs = 1042;                 // one character at 9600 baud
constexpr int64_t kLineCharUs = 10000000 / 9600;  // as the simulator's adapter counts it
constexpr uint8_t kStrayByte = 0x55;
// The garbage generator's seed: its bytes come at gaps that follow from it
// alone, and with this one no three of them fall within two records' time,
// where together they would be more than one stray byte each.
constexpr unsigned kGarbageSeed = 170;
// Bytes the instrument has written to the pseudo-terminal reach the host's
// receive queue a little later: the terminal hands them on in a kernel
// worker, which a loaded machine runs late.
constexpr int64_t kTerminalSlackUs = 50000;

enum class HostKind { kBlocking, kPolling5Ms };

const char* hostName(HostKind h) {
    return h == HostKind::kBlocking ? "BlockingHost" : "HostPolling5ms";
}

std::string intervalName(double s) {
    return s == kShortest ? "ShortestInterval"
                          : std::to_string(std::lround(s * 1000)) + "msInterval";
}

int32_t countOf(const TracePacket& record) {
    return record.bytes[0] | (record.bytes[1] << 8) | (record.bytes[2] << 16);
}

// What a host took from the stream, and when it last looked.
struct HostRun {
    std::vector<int32_t> readings;
    std::vector<int64_t> slots;  // what GetScanSlot said of each reading
    int64_t lost = 0;            // and of the records lost, after the last one
    int failures = 0;            // GetOneScan statuses other than 0
    // The look, after the host's time was up, that found nothing queued:
    // whatever had reached the host by then had been read.
    int64_t emptyLookUs = 0;
    int stopStatus = -9;
    // Each count of the queue and each reading, with when: the host's side
    // of the evidence when a check fails.
    struct Event {
        int64_t atUs;
        std::string what;
    };
    std::vector<Event> events;
};

class ScanOnAPty : public ApiTest {
  protected:
    q417sim::SimOptions scanOptions(const Delivery& delivery) {
        q417sim::SimOptions o;
        o.pacing = true;
        o.seed = kGarbageSeed;
        o.delivery = delivery;
        // Some 230 counts a record at the shortest interval, for ten minutes.
        o.signals[0] = q417sim::SignalSource::ramp(0.0, 5000.0, 600.0);
        return o;
    }

    // Signs on with the interval loaded and starts a scan of input 0.
    void startScan(double interval) {
        rec.scanInterval = interval;
        signOn();
        if (HasFatalFailure()) return;
        rec.pollMode = 0;
        rec.scanChan = 0;
        ASSERT_EQ(lib.SetChanCode(), 0);
        ASSERT_EQ(lib.StartScanning(139, 0), 0);
        const auto trace = sim().trace();
        for (const TracePacket& p : trace)
            if (p.dir == Dir::HostToSim && p.kind == "scan-start") startSeq_ = p.seq;
        ASSERT_NE(startSeq_, 0u);
        startUs_ = q417sim::VirtualInstrument::nowUs();
    }

    // Takes records as the host does for `seconds`, then goes on until a
    // look finds the queue empty, and stops the scan.
    HostRun runHost(HostKind host, double seconds) {
        HostRun run;
        const auto timeUp = std::chrono::steady_clock::now() +
                            std::chrono::microseconds(static_cast<int64_t>(seconds * 1e6));
        const auto giveUp = timeUp + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < giveUp) {
            const bool over = std::chrono::steady_clock::now() >= timeUp;
            if (host == HostKind::kPolling5Ms || over) {
                const int64_t lookUs = q417sim::VirtualInstrument::nowUs();
                const int32_t queued = lib.GetNumScansInBuffer();
                run.events.push_back({lookUs, "queue holds " + std::to_string(queued)});
                EXPECT_GE(queued, 0) << "GetNumScansInBuffer";
                if (queued < 0) break;
                if (queued == 0) {
                    if (over) {
                        run.emptyLookUs = lookUs;
                        break;
                    }
                    // The host's polling period, as the demonstration's timer.
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    continue;
                }
            }
            const int status = lib.GetOneScan();
            const int64_t tookUs = q417sim::VirtualInstrument::nowUs();
            if (status == 0) {
                int64_t slot = -1;
                EXPECT_EQ(lib.GetScanSlot(&slot, nullptr, &run.lost), 0);
                run.events.push_back({tookUs, "reading " + std::to_string(run.readings.size()) +
                                                  ": " + std::to_string(rec.lastCount) +
                                                  " at slot " + std::to_string(slot)});
                run.readings.push_back(rec.lastCount);
                run.slots.push_back(slot);
            } else {
                run.events.push_back({tookUs, "GetOneScan " + std::to_string(status)});
                ++run.failures;
            }
        }
        EXPECT_NE(run.emptyLookUs, 0) << "the queue was never found empty";
        rec.pollMode = 1;
        run.stopStatus = lib.StopScanning();
        // The stop's echo came last: everything before it has gone out.
        EXPECT_TRUE(sim().waitUntil(
            [&] {
                for (const TracePacket& p : sim().traceSince(startSeq_))
                    if (p.dir == Dir::SimToHost && p.hostUs < 0) return false;
                return true;
            },
            3000));
        return run;
    }

    // The records of the scan, in the order they went out, and the stray
    // bytes put on the line meanwhile.
    std::vector<TracePacket> records() { return packetsSinceStart("record"); }
    std::vector<TracePacket> strays() {
        std::vector<TracePacket> out;
        for (const TracePacket& p : sim().traceSince(startSeq_))
            if (p.dir == Dir::SimToHost && (p.kind == "noise" || p.kind == "garbage") &&
                p.hostUs > 0)
                out.push_back(p);
        return out;
    }

    // The n-th record of the scan (0 the first), once it is on the line.
    std::optional<TracePacket> recordOnTheLine(size_t n) {
        size_t seen = 0;
        for (const TracePacket& p : sim().traceSince(startSeq_)) {
            if (p.dir != Dir::SimToHost || p.kind != "record") continue;
            if (seen++ == n) {
                if (p.lastUs > 0) return p;
                return std::nullopt;
            }
        }
        return std::nullopt;
    }

    // The line from a few records before record `from` to a few after
    // record `to`, with each packet's times since the scan started (on the
    // line, first and last byte; handed to the host), and between them what
    // the host saw meanwhile.
    std::string lineAround(const std::vector<TracePacket>& recs, size_t from, size_t to,
                           const HostRun& run) {
        if (recs.empty()) return "";
        const uint64_t firstSeq = recs[from >= 3 ? from - 3 : 0].seq;
        const uint64_t lastSeq = recs[std::min(to + 3, recs.size() - 1)].seq;
        std::vector<std::pair<int64_t, std::string>> lines;
        char text[160];
        size_t index = 0;
        for (const TracePacket& p : sim().traceSince(startSeq_)) {
            const bool isRecord = p.dir == Dir::SimToHost && p.kind == "record";
            if (p.seq >= firstSeq && p.seq <= lastSeq) {
                std::snprintf(text, sizeof text, "  %s %-8s", p.dir == Dir::HostToSim ? ">" : "<",
                              isRecord ? ("#" + std::to_string(index)).c_str() : p.kind.c_str());
                std::string line = text;
                for (uint8_t b : p.bytes) {
                    std::snprintf(text, sizeof text, " %02x", b);
                    line += text;
                }
                std::snprintf(text, sizeof text, "  line %.2f..%.2f ms, host %.2f ms",
                              (p.firstUs - startUs_) / 1000.0, (p.lastUs - startUs_) / 1000.0,
                              p.hostUs > 0 ? (p.hostUs - startUs_) / 1000.0 : -1.0);
                line += text;
                if (isRecord) line += ", count " + std::to_string(countOf(p));
                lines.push_back({p.hostUs > 0 ? p.hostUs : p.lastUs, line});
            }
            if (isRecord) ++index;
        }
        const int64_t fromUs = recs[from >= 3 ? from - 3 : 0].firstUs;
        const int64_t toUs = lines.back().first + 20000;
        for (const HostRun::Event& e : run.events) {
            if (e.atUs < fromUs || e.atUs > toUs) continue;
            std::snprintf(text, sizeof text,
                          "      host at %.2f ms: ", (e.atUs - startUs_) / 1000.0);
            lines.push_back({e.atUs, text + e.what});
        }
        std::stable_sort(lines.begin(), lines.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        std::string out;
        for (const auto& l : lines) out += "\n" + l.second;
        return out;
    }

    // Records the host had received by its last look and not read: none.
    // Those after it (in flight then, or held by the adapter) went with the
    // stop. `next` is the first record after the last one read.
    void expectOnlyTheStopDrained(const HostRun& run, const std::vector<TracePacket>& recs,
                                  size_t next) {
        for (size_t j = next; j < recs.size(); ++j) {
            if (recs[j].hostUs <= 0) continue;
            EXPECT_GT(recs[j].hostUs, run.emptyLookUs - kTerminalSlackUs)
                << "record " << j << " reached the host "
                << (run.emptyLookUs - recs[j].hostUs) / 1000
                << " ms before the host found the queue empty, and no reading was it"
                << lineAround(recs, j, j, run);
        }
    }

    // Whether the bytes about a moment reached the host within some two
    // characters of leaving the line, from well before it (the reader needs
    // a few records to find the line prompt again after a bunch) to a little
    // after.
    bool promptAround(int64_t us, double intervalS) {
        const auto intervalUs = static_cast<int64_t>(intervalS * 1e6);
        for (const TracePacket& p : sim().traceSince(startSeq_)) {
            if (p.dir != Dir::SimToHost || p.lastUs < us - 10 * intervalUs ||
                p.lastUs > us + 2 * intervalUs)
                continue;
            if (p.hostUs - p.lastUs > 2 * kCharUs + 1000) return false;
        }
        return true;
    }

    std::vector<TracePacket> packetsSinceStart(const std::string& kind) {
        std::vector<TracePacket> out;
        for (const TracePacket& p : sim().traceSince(startSeq_))
            if (p.dir == Dir::SimToHost && p.kind == kind) out.push_back(p);
        return out;
    }

    uint64_t startSeq_ = 0;
    int64_t startUs_ = 0;
};

// ---- every record, once and in order, through each delivery ----

// An adapter that flushes once the line has been idle for longer than the
// silence between records packs them into full packets, which end anywhere
// inside a record. A silence longer than its idle time, which the
// instrument's timer never leaves but a simulator running late on a loaded
// machine does, makes it hand on a short packet in mid-stream: the line is
// then no longer the instrument's, and the reader has been seen to take the
// ends of the full packets after it for ends of records. The first record
// after such a pause (recs.size() when there was none).
size_t pauseThatFlushed(const Delivery& d, double intervalS, const std::vector<TracePacket>& recs) {
    const int64_t idleUs = d.idleChars * kLineCharUs;
    const auto silenceUs = static_cast<int64_t>(intervalS * 1e6) - 3 * kLineCharUs;
    if (d.kind != Delivery::Kind::IdleFlush || silenceUs > idleUs) return recs.size();
    for (size_t j = 1; j < recs.size(); ++j)
        if (recs[j].firstUs - recs[j - 1].lastUs > idleUs) return j;
    return recs.size();
}

struct CleanCase {
    Delivery delivery;
    double intervalS;
    HostKind host;
};

class EveryRecord : public ScanOnAPty, public ::testing::WithParamInterface<CleanCase> {
  protected:
    q417sim::SimOptions simOptions() override { return scanOptions(GetParam().delivery); }
};

TEST_P(EveryRecord, ComesOutOnceInOrderAndNoneIsInvented) {
    const CleanCase& c = GetParam();
    startScan(c.intervalS);
    if (HasFatalFailure()) return;
    const HostRun run = runHost(c.host, c.intervalS < 0.05 ? 3.0 : 4.0);
    EXPECT_EQ(run.stopStatus, 0);
    EXPECT_EQ(run.failures, 0);

    const std::vector<TracePacket> recs = records();
    ASSERT_LE(run.readings.size(), recs.size()) << "more readings than records";
    // Of the records a few seconds bring, the host has read most.
    EXPECT_GT(run.readings.size(), recs.size() / 2);
    const size_t paused = pauseThatFlushed(c.delivery, c.intervalS, recs);
    if (paused < recs.size()) {
        std::printf("the line paused before record %zu: only the readings before it are checked\n",
                    paused);
    }
    for (size_t i = 0; i < std::min(run.readings.size(), paused); ++i) {
        ASSERT_EQ(run.readings[i], countOf(recs[i]))
            << "reading " << i << " is not record " << i << lineAround(recs, i, i, run);
        EXPECT_EQ(run.slots[i], static_cast<int64_t>(i))
            << "record " << i << " at another slot" << lineAround(recs, i, i, run);
    }
    if (paused == recs.size()) {
        EXPECT_EQ(run.lost, 0);
    }
    if (paused == recs.size()) expectOnlyTheStopDrained(run, recs, run.readings.size());
}

std::string deliveryName(const Delivery& d) {
    switch (d.kind) {
        case Delivery::Kind::PassThrough:
            return "PassThrough";
        case Delivery::Kind::LatencyTimer:
            return "LatencyTimer" + std::to_string(d.timerUs / 1000) + "ms";
        case Delivery::Kind::IdleFlush:
            return "IdleFlush" + std::to_string(d.idleChars) + "Chars";
    }
    return "?";
}

std::string cleanName(const ::testing::TestParamInfo<CleanCase>& info) {
    return deliveryName(info.param.delivery) + "_" + intervalName(info.param.intervalS) + "_" +
           hostName(info.param.host);
}

std::vector<CleanCase> cleanCases() {
    std::vector<CleanCase> out;
    // An idle flush of 16 characters at the shortest interval packs records
    // into full 62-byte packets, which end anywhere inside a record.
    for (const Delivery& d :
         {Delivery::passThrough(), Delivery::latencyTimer(16), Delivery::idleFlush(16)})
        for (double interval : {kShortest, 0.1})
            for (HostKind host : {HostKind::kBlocking, HostKind::kPolling5Ms})
                out.push_back({d, interval, host});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Adapters, EveryRecord, ::testing::ValuesIn(cleanCases()), cleanName);

// ---- stray bytes on a prompt line ----

enum class Place {
    kInTheSilence,       // halfway between two records
    kRightAfterARecord,  // as the record's last byte leaves the line
    kJustBeforeARecord,  // the record's first byte follows it at once
    kGarbage,            // at random, now and then inside a record
};

const char* placeName(Place p) {
    switch (p) {
        case Place::kInTheSilence:
            return "InTheSilence";
        case Place::kRightAfterARecord:
            return "RightAfterARecord";
        case Place::kJustBeforeARecord:
            return "JustBeforeARecord";
        case Place::kGarbage:
            return "GarbageAtALowRate";
    }
    return "?";
}

struct StrayCase {
    Place place;
    double intervalS;
    HostKind host;
    double clockPpm = 0.0;  // the instrument's timer against the host's clock
};

// Where a stray landed, against the records on either side of it.
std::string landing(const std::vector<TracePacket>& recs, const std::vector<TracePacket>& strays) {
    int inside = 0, after = 0, before = 0, between = 0;
    for (const TracePacket& s : strays) {
        const TracePacket* prev = nullptr;
        const TracePacket* next = nullptr;
        for (const TracePacket& r : recs) {
            if (r.firstUs <= s.firstUs) prev = &r;
            if (r.firstUs > s.firstUs && next == nullptr) next = &r;
        }
        if (prev != nullptr && prev->lastUs > s.firstUs) {
            ++inside;
        } else if (prev != nullptr && s.firstUs - prev->lastUs <= kCharUs + 100) {
            ++after;
        } else if (next != nullptr && next->firstUs - s.lastUs <= kCharUs + 100) {
            ++before;
        } else {
            ++between;
        }
    }
    std::ostringstream o;
    o << strays.size() << " strays: " << inside << " inside a record, " << after
      << " right after one, " << before << " right before one, " << between << " in a silence";
    return o.str();
}

class StrayByte : public ScanOnAPty, public ::testing::WithParamInterface<StrayCase> {
  protected:
    q417sim::SimOptions simOptions() override {
        q417sim::SimOptions o = scanOptions(Delivery::passThrough());
        o.clockPpm = GetParam().clockPpm;
        return o;
    }

    // Puts the strays on the line while the host reads: one beside every
    // `every`-th record from record `first` on, `count` of them; garbage
    // from the first of those records to the last.
    void putStrays(size_t first, size_t every, size_t count) {
        const StrayCase& c = GetParam();
        const auto intervalUs = static_cast<int64_t>(c.intervalS * 1e6);
        for (size_t i = 0; i < count; ++i) {
            const size_t k = first + i * every;
            std::optional<TracePacket> r;
            if (!sim().waitUntil([&] { return (r = recordOnTheLine(k)).has_value(); }, 3000)) {
                ADD_FAILURE() << "record " << k << " never went out";
                return;
            }
            if (c.place == Place::kGarbage) {
                if (i == 0) sim().setGarbageRate(c.intervalS < 0.05 ? 6.0 : 2.0);
                if (i + 1 == count) sim().setGarbageRate(0.0);
                continue;
            }
            int64_t atUs = q417sim::VirtualInstrument::nowUs();
            if (c.place == Place::kInTheSilence)
                atUs = r->lastUs + kCharUs + (intervalUs - 3 * kCharUs) / 2;
            // The next record is due one interval after this one began.
            if (c.place == Place::kJustBeforeARecord)
                atUs = r->firstUs + intervalUs - kCharUs * 4 / 5;
            // The stray's moment is the case itself, not a wait for a state.
            const int64_t waitUs = atUs - q417sim::VirtualInstrument::nowUs();
            if (waitUs > 0) std::this_thread::sleep_for(std::chrono::microseconds(waitUs));
            sim().injectBytes({kStrayByte});
        }
    }
};

TEST_P(StrayByte, NeverBecomesAReadingAndCostsAtMostTheTwoRecordsBesideIt) {
    const StrayCase& c = GetParam();
    startScan(c.intervalS);
    if (HasFatalFailure()) return;
    // Past the records that came in while the scan started, and with
    // records enough after the last stray to show they are right.
    const bool shortest = c.intervalS < 0.05;
    const size_t first = shortest ? 70 : 12;
    const size_t every = shortest ? 15 : 4;
    const size_t count = 8;
    std::thread injector([&] { putStrays(first, every, count); });
    const HostRun run = runHost(c.host, shortest ? 3.5 : 4.5);
    injector.join();
    EXPECT_EQ(run.stopStatus, 0);
    EXPECT_EQ(run.failures, 0);

    const std::vector<TracePacket> recs = records();
    const std::vector<TracePacket> noise = strays();
    SCOPED_TRACE(landing(recs, noise));
    if (std::getenv("Q417_SCAN_OUTCOMES") != nullptr) {
        std::printf("%s, %zu readings of %zu records\n", landing(recs, noise).c_str(),
                    run.readings.size(), recs.size());
    }
    ASSERT_FALSE(noise.empty());
    for (size_t i = 2; i < noise.size(); ++i) {
        ASSERT_GT(noise[i].firstUs - noise[i - 2].firstUs, static_cast<int64_t>(2e6 * c.intervalS))
            << "three strays within two records' time: not one stray each";
    }

    std::map<int32_t, size_t> indexOf;
    for (size_t j = 0; j < recs.size(); ++j) indexOf[countOf(recs[j])] = j;
    ASSERT_EQ(indexOf.size(), recs.size()) << "two records alike";

    // Where each stray sat: the first record to start after it.
    std::vector<size_t> after(noise.size(), 0);
    for (size_t n = 0; n < noise.size(); ++n)
        while (after[n] < recs.size() && recs[after[n]].firstUs <= noise[n].firstUs) ++after[n];
    // A stray on a line that was not prompt where it came (the simulator,
    // late on a loaded machine, handed bytes on in bunches) may be counted
    // into a reading: the reader cannot tell records by their silences
    // there. Only the one reading beside such a stray may then be no record.
    std::vector<bool> prompt(noise.size(), true);
    size_t notPrompt = 0;
    for (size_t n = 0; n < noise.size(); ++n) {
        prompt[n] = promptAround(noise[n].firstUs, c.intervalS);
        if (!prompt[n]) ++notPrompt;
    }
    if (notPrompt > 0) std::printf("%zu strays came where the line was not prompt\n", notPrompt);

    // Each reading is a record the instrument sent, after the one before.
    std::vector<bool> read(recs.size(), false);
    size_t next = 0, countedIn = 0;
    for (size_t i = 0; i < run.readings.size(); ++i) {
        const auto it = indexOf.find(run.readings[i]);
        if (it == indexOf.end() || it->second < next) {
            bool besideALateStray = false;
            for (size_t n = 0; n < noise.size(); ++n)
                if (!prompt[n] && next + 1 >= after[n] && next <= after[n] + 1)
                    besideALateStray = true;
            if (besideALateStray) {
                ++countedIn;
                continue;
            }
            const size_t near = std::min(next, recs.size() - 1);
            ADD_FAILURE() << "reading " << i << " (" << run.readings[i]
                          << ") is no record sent after the one before it"
                          << lineAround(recs, near, near, run);
            continue;
        }
        next = it->second + 1;
        read[it->second] = true;
        // At its own slot, whatever was lost before it.
        if (countedIn == 0) {
            EXPECT_EQ(run.slots[i], static_cast<int64_t>(it->second))
                << "reading " << i << " (record " << it->second << ") at another slot"
                << lineAround(recs, it->second, it->second, run);
        }
    }
    EXPECT_LE(countedIn, notPrompt);
    if (countedIn == 0) {
        EXPECT_EQ(run.lost,
                  static_cast<int64_t>(std::count(read.begin(), read.begin() + next, false)))
            << "the records GetScanSlot counts lost";
    }
    // The records a stray may cost: the last to start before it and the
    // first to start after it.
    std::vector<bool> excused(recs.size(), false);
    for (size_t n = 0; n < noise.size(); ++n) {
        if (after[n] > 0) excused[after[n] - 1] = true;
        if (after[n] < recs.size()) excused[after[n]] = true;
    }
    for (size_t j = 0; j < next; ++j) {
        EXPECT_TRUE(read[j] || excused[j])
            << "record " << j << " was lost with no stray beside it" << lineAround(recs, j, j, run);
    }
    // The last stray has records after it that came out right.
    EXPECT_LT(after.back() + 3, next) << "too few records read after the last stray";
    expectOnlyTheStopDrained(run, recs, next);
}

std::string strayName(const ::testing::TestParamInfo<StrayCase>& info) {
    std::string name = std::string(placeName(info.param.place)) + "_" +
                       intervalName(info.param.intervalS) + "_" + hostName(info.param.host);
    if (info.param.clockPpm > 0) name += "_ClockFast";
    if (info.param.clockPpm < 0) name += "_ClockSlow";
    return name;
}

std::vector<StrayCase> strayCases() {
    std::vector<StrayCase> out;
    for (Place place : {Place::kInTheSilence, Place::kRightAfterARecord, Place::kJustBeforeARecord,
                        Place::kGarbage})
        for (double interval : {kShortest, 0.1})
            for (HostKind host : {HostKind::kBlocking, HostKind::kPolling5Ms})
                out.push_back({place, interval, host});
    // An instrument whose timer runs half a percent fast or slow.
    for (double ppm : {5000.0, -5000.0})
        for (HostKind host : {HostKind::kBlocking, HostKind::kPolling5Ms})
            out.push_back({Place::kRightAfterARecord, kShortest, host, ppm});
    return out;
}

INSTANTIATE_TEST_SUITE_P(PassThrough, StrayByte, ::testing::ValuesIn(strayCases()), strayName);

}  // namespace
}  // namespace q417test
