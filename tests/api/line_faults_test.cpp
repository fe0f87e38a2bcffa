// A line that misbehaves the way USB-serial lines do, and a host that went
// away mid-scan: the library never hangs, never wedges the instrument for
// the next host, and never hands out a reply that belongs to another request.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "lib_fixture.h"

namespace q417test {
namespace {

using Dir = q417sim::TracePacket::Dir;

// The count the virtual instrument sends for an input of mv millivolts.
int32_t count_for(double mv) {
    return static_cast<int32_t>(100.0 + mv * 8388608.0 / 5000.0);
}

class LineFaultsTest : public ApiTest {
  protected:
    q417sim::SimOptions simOptions() override {
        q417sim::SimOptions o;
        o.pacing = true;
        o.signals[0] = q417sim::SignalSource::constant(1250.0);
        return o;
    }

    // The host dies: the library leaves the process without a word to the
    // instrument, and a new host loads it afresh.
    void hostDiesAndANewOneStarts() {
        ASSERT_TRUE(lib.unload());
        ASSERT_TRUE(lib.load());
        ASSERT_EQ(lib.SetPortDevice(0, sim().slavePath().c_str()), 0);
        ASSERT_EQ(lib.SetPtrs(&rec, 0, advice), 1);
    }

    // Polled readings on input 0: how many succeeded with the right count,
    // and how many succeeded with any other count.
    struct Tally {
        int good = 0, wrong = 0, failed = 0;
        int all() const { return good + wrong + failed; }
    };
    // Counts one reading: its status, and its count against input 0's.
    void tally(Tally& t, int status) const {
        if (status != 0) {
            ++t.failed;
        } else if (rec.lastCount == count_for(1250.0)) {
            ++t.good;
        } else {
            ++t.wrong;
        }
    }
    Tally readings(int n) {
        Tally t;
        for (int i = 0; i < n; ++i) tally(t, lib.GetConversion());
        return t;
    }

    void pollInputZero() {
        rec.pollChan = 0;
        ASSERT_EQ(lib.SetChanCode(), 0);
        ASSERT_EQ(lib.ClearVoltageArray(), 0);
    }
};

// The longest a sign-on that ends in the mode load can take: four port
// openings, each with a stream stop, ten tries and the speed-code echo.
constexpr int64_t kSignOnBoundMs = 4 * (200 + 3300 + 10 * 310 + 200 + 500) + 4000;

TEST_F(LineFaultsTest, ANewHostSignsOnOverTheStreamADeadHostLeftRunning) {
    rec.scanInterval = 1.0 / 60.0;
    signOn();
    ASSERT_EQ(lib.StartScanning(139, 0), 0);
    ASSERT_TRUE(sim().waitUntil([&] { return sim().state().recordsSent > 20; }, 3000));
    hostDiesAndANewOneStarts();
    ASSERT_TRUE(sim().state().scanning);

    sim().clearTrace();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(lib.SignOn(0, 0), 0);
    EXPECT_LT(elapsed_ms(start), kSignOnBoundMs);
    EXPECT_FALSE(sim().state().scanning);
    EXPECT_EQ(rec.syncTries, 0);
    // The stream was told to stop (after a lone wake-up byte that ends any
    // half-loaded register sequence) before the first synchronisation try.
    // A pseudo-terminal opened afresh echoes what arrives until the port is
    // configured: bytes of the stream's records may come first.
    const int32_t count = count_for(1250.0);
    const Bytes recordBytes = {static_cast<uint8_t>(count), static_cast<uint8_t>(count >> 8),
                               static_cast<uint8_t>(count >> 16)};
    Bytes sent = sim().hostBytes();
    const Bytes stop = concat({{0}, packet(138, 0)});
    while (sent.size() > stop.size() && !std::equal(stop.begin(), stop.end(), sent.begin()) &&
           std::find(recordBytes.begin(), recordBytes.end(), sent.front()) != recordBytes.end()) {
        sent.erase(sent.begin());
    }
    ASSERT_GE(sent.size(), 5u);
    EXPECT_EQ(Bytes(sent.begin(), sent.begin() + 4), stop);

    pollInputZero();
    const Tally t = readings(10);
    EXPECT_EQ(t.good, 10);
}

// A peer that streams faster than the line (a pseudo-terminal without
// pacing) never lets the receive queue run empty: every read the sign-on
// makes has a limit, so it still ends, and here the stop token even works.
TEST_F(LineFaultsTest, SignOnEndsAgainstAStreamThatNeverPauses) {
    signOn();
    ASSERT_EQ(lib.StartScanning(139, 0), 0);
    sim().setPacing(false);
    sim().setFloodScan(true);
    hostDiesAndANewOneStarts();

    const auto start = std::chrono::steady_clock::now();
    const int status = lib.SignOn(0, 0);
    EXPECT_LT(elapsed_ms(start), kSignOnBoundMs);
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(sim().state().scanning);
}

// On a quiet line nothing about a sign-on changes: no stop token goes out.
TEST_F(LineFaultsTest, AQuietLineGetsNoStopToken) {
    sim().clearTrace();
    ASSERT_EQ(lib.SignOn(0, 0), 0);
    for (const auto& p : sim().trace()) {
        if (p.dir == Dir::HostToSim) {
            EXPECT_NE(p.bytes, packet(138, 0)) << p.kind;
        }
    }
}

TEST_F(LineFaultsTest, AStrayByteCostsAtMostOneReading) {
    signOn();
    pollInputZero();
    EXPECT_EQ(readings(20).good, 20);

    // The stray byte goes out while the next request is on its way, so it
    // lands in front of the reply when the timing allows.
    std::atomic<bool> injected{false};
    sim().clearTrace();
    std::thread noise([&] {
        sim().waitForHostBytes(1, 3000);
        sim().injectBytes({0x55});
        injected = true;
    });
    const Tally t = readings(60);
    noise.join();
    ASSERT_TRUE(injected);
    EXPECT_GE(t.good, 59);
    EXPECT_EQ(t.wrong, 0);
    EXPECT_EQ(readings(10).good, 10);
}

TEST_F(LineFaultsTest, AShortReplyDoesNotShiftTheNextOnes) {
    signOn();
    pollInputZero();
    ASSERT_EQ(readings(2).good, 2);
    sim().setCutReply(129, 2);
    EXPECT_NE(lib.GetConversion(), 0);
    sim().setCutReply(129, -1);
    sim().setWrongFirstByte(129, 0x81 ^ 0x01);
    EXPECT_NE(lib.GetConversion(), 0);
    sim().setWrongFirstByte(129, -1);
    EXPECT_EQ(readings(10).good, 10);
}

TEST_F(LineFaultsTest, LowRateNoiseLosesAFewReadingsNotAll) {
    signOn();
    pollInputZero();
    sim().setGarbageRate(0.3);
    const Tally t = readings(150);
    sim().setGarbageRate(0.0);
    // Noise lands between replies far more often than inside one; the one
    // between is dropped before the next request.
    EXPECT_GE(t.good, 140);
    EXPECT_EQ(readings(10).good, 10);
}

// Scan records have no framing; the silence between them is where one ends.
// A stray byte on the line costs at most one record, never every later one.
TEST_F(LineFaultsTest, AStrayByteInAScanCostsAtMostOneRecord) {
    rec.scanInterval = 1.0 / 60.0;
    signOn();
    rec.pollMode = 0;
    rec.scanChan = 0;
    ASSERT_EQ(lib.SetChanCode(), 0);
    ASSERT_EQ(lib.StartScanning(139, 0), 0);
    // Takes n records as they come; counts those that are not the input's.
    const auto records = [&](int n) {
        Tally t;
        const auto start = std::chrono::steady_clock::now();
        while (t.all() < n && elapsed_ms(start) < 20000) {
            if (lib.GetNumScansInBuffer() <= 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
            }
            tally(t, lib.GetOneScan());
        }
        return t;
    };
    const Tally before = records(90);  // the backlog of the start, then live
    EXPECT_EQ(before.good, 90);
    sim().injectBytes({0x55});
    const Tally during = records(30);
    EXPECT_LE(during.wrong + during.failed, 1);
    const Tally after = records(30);
    EXPECT_EQ(after.good, 30);
    rec.pollMode = 1;
    EXPECT_EQ(lib.StopScanning(), 0);
}

// A reply that comes after its request has given up is not the answer to
// the next request: it waits in the queue and is dropped before that one.
TEST_F(LineFaultsTest, ALateReplyIsNeverTheAnswerToTheNextRequest) {
    signOn();
    rec.pollChan = 6;
    ASSERT_EQ(lib.SetChanCode(), 0);
    rec.ChanChgFlg = 0;  // steady state: every reading counts
    sim().clearTrace();
    sim().setReplyDelay(129, 2000);
    EXPECT_EQ(lib.GetConversion(), 1);
    ASSERT_TRUE(sim().waitUntil(
        [&] {
            for (const auto& p : sim().trace())
                if (p.dir == Dir::SimToHost && p.kind == "reply:129" && p.lastUs > 0) return true;
            return false;
        },
        3000));
    sim().setReplyDelay(129, 0);

    rec.pollChan = 0;
    ASSERT_EQ(lib.SetChanCode(), 0);
    rec.ChanChgFlg = 0;
    EXPECT_EQ(lib.GetConversion(), 0);
    EXPECT_EQ(rec.lastCount, count_for(1250.0));
}

// Once the adapter has gone, calls fail at once rather than spending their
// send deadline of 3 s (the bound below is far under what each used to take).
TEST_F(LineFaultsTest, AVanishedAdapterFailsEachCallAtOnce) {
    rec.scanInterval = 1.0 / 60.0;
    signOn();
    ASSERT_EQ(lib.StartScanning(139, 0), 0);
    sim().hangUp();
    const struct {
        const char* name;
        std::function<int()> call;
        int status;
    } calls[] = {
        {"StopScanning", [&] { return lib.StopScanning(); }, 1},
        {"GetVer", [&] { return lib.GetVer(); }, 3},
        {"GetConversion", [&] { return lib.GetConversion(); }, 1},
        {"EchoTest", [&] { return lib.EchoTest(); }, 2},
        {"CloseDevice",
         [&] {
             lib.CloseDevice();
             return 0;
         },
         0},
    };
    for (const auto& c : calls) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(c.call(), c.status) << c.name;
        EXPECT_LT(elapsed_ms(start), 1000) << c.name;
    }
    ASSERT_TRUE(sim().replug());
    ASSERT_EQ(lib.SetPortDevice(0, sim().slavePath().c_str()), 0);
    EXPECT_EQ(lib.SignOn(0, 0), 0);
}

// A path longer than the library takes is refused as too long. Cut short,
// this one would name another port: its first 4095 characters lead to COM1.
TEST_F(LineFaultsTest, APortPathTooLongIsRefusedNotCutShort) {
    ASSERT_TRUE(sim().createLink(dir_ + "/COM1"));
    std::string path = dir_ + "/";
    while (path.size() + 2 <= 4091) path += "./";
    if (path.size() < 4091) path += "/";
    path += "COM1";
    ASSERT_EQ(path.size(), 4095u);
    path += "-elsewhere";
    ASSERT_EQ(lib.SetPortDevice(0, path.c_str()), 0);
    EXPECT_EQ(lib.SignOn(0, 1), 1);
    EXPECT_EQ(sim().state().hostOpens, 0u);
    EXPECT_NE(debugText().find("COM: 1 not opened\n error code: " + std::to_string(ENAMETOOLONG)),
              std::string::npos);
}

// The log never follows a link or opens a pipe planted under its name; the
// sign-on goes on without it.
TEST_F(LineFaultsTest, ThingsPlantedUnderTheLogsNameAreLeftAlone) {
    const std::string target = dir_ + "/precious.txt";
    { std::ofstream(target) << "keep me"; }
    ASSERT_EQ(symlink(target.c_str(), debugPath().c_str()), 0);
    EXPECT_EQ(lib.SignOn(0, 1), 0);
    EXPECT_EQ(read_text(target), "keep me");
    struct stat st {};
    ASSERT_EQ(lstat(debugPath().c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));

    ASSERT_EQ(unlink(debugPath().c_str()), 0);
    ASSERT_EQ(mkfifo(debugPath().c_str(), 0600), 0);
    EXPECT_EQ(lib.SignOn(0, 1), 0);  // would hang in the open, or on the first write
}

// The log is never writable by others and stays out of child processes.
TEST_F(LineFaultsTest, TheLogIsPrivateToWritesAndToChildProcesses) {
    const mode_t previous = umask(0);
    const int status = lib.SignOn(0, 1);
    umask(previous);
    ASSERT_EQ(status, 0);
    struct stat st {};
    ASSERT_EQ(stat(debugPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    bool found = false;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(entry.path(), ec) != debugPath()) continue;
        found = true;
        const int fd = std::stoi(entry.path().filename().string());
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    }
    EXPECT_TRUE(found);
}

}  // namespace
}  // namespace q417test
