#include "virtual_instrument.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <mutex>
#include <numbers>
#include <random>
#include <thread>

namespace q417sim {
namespace {

// A lone byte is one followed by silence for longer than this many character
// times; a packet's bytes come in one burst.
constexpr int64_t kGapChars = 4;
constexpr int64_t kMinGapUs = 3000;
// The host writes 136 and the speed code with two separate writes, and the
// lone 0 before the mode load separately from the mode packets; a descheduled
// host may leave a pause between them, so these get a longer allowance.
constexpr int64_t kSpeedCodeWaitUs = 50000;
constexpr int64_t kModeStartWaitUs = 30000;
// Register packets (scan interval, mode reload) that have not come this long
// after their lead-in are given up, and the instrument is idle again.
constexpr int64_t kRegisterWaitUs = 3000000;
// While no host holds the port the master reports a hang-up continuously:
// look again after this long instead of spinning.
constexpr int64_t kAbsentPollUs = 5000;
constexpr size_t kMaxQueuedReplies = 10000;
constexpr size_t kWriteChunk = 4096;
constexpr size_t kTraceLimit = 200000;

enum class Proto { Idle, SpeedAccepted, ModeLoad, IntervalLoad, ModeReload };

const char* protoName(Proto p) {
    switch (p) {
        case Proto::Idle:
            return "idle";
        case Proto::SpeedAccepted:
            return "speed-accepted";
        case Proto::ModeLoad:
            return "mode-load";
        case Proto::IntervalLoad:
            return "interval-load";
        case Proto::ModeReload:
            return "mode-reload";
    }
    return "?";
}

// What a command packet is called in the trace; null for a byte that is no command.
const char* commandKind(uint8_t cmd) {
    switch (cmd) {
        case 1:
            return "channel";
        case 2:
            return "digital-out";
        case 8:
            return "dac-low";
        case 9:
            return "dac-high";
        case 128:
        case 142:
            return "digital-in";
        case 129:
            return "conversion";
        case 132:
            return "mode-reload";
        case 134:
            return "version";
        case 135:
            return "check";
        case 137:
        case 139:
        case 140:
        case 141:
            return "scan-start";
        case 138:
            return "scan-stop";
        default:
            return nullptr;
    }
}

long speedToBaud(speed_t s) {
    switch (s) {
        case B50:
            return 50;
        case B75:
            return 75;
        case B110:
            return 110;
        case B134:
            return 134;
        case B150:
            return 150;
        case B200:
            return 200;
        case B300:
            return 300;
        case B600:
            return 600;
        case B1200:
            return 1200;
        case B1800:
            return 1800;
        case B2400:
            return 2400;
        case B4800:
            return 4800;
        case B9600:
            return 9600;
        case B19200:
            return 19200;
        case B38400:
            return 38400;
        case B57600:
            return 57600;
        case B115200:
            return 115200;
        case B230400:
            return 230400;
        default:
            return 0;
    }
}

struct InByte {
    uint8_t value;
    int64_t arrivalUs;  // when its last bit was in, at the line speed
};

struct OutItem {
    std::vector<uint8_t> bytes;
    size_t pos = 0;
    int64_t notBeforeUs = 0;
    uint64_t traceSeq = 0;
    bool record = false;
};

}  // namespace

int64_t VirtualInstrument::nowUs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

struct VirtualInstrument::Impl {
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    uint64_t gen = 0;
    bool changed = false;
    uint64_t loopPasses = 0;  // waits in ppoll the thread has come back from
    int passWaiters = 0;

    SimOptions opt;
    std::thread thread;
    bool running = false;
    bool stopRequested = false;
    int wakeFd = -1;

    int masterFd = -1;
    std::string slave;
    std::string link;
    // The symlink this instrument made at `link`, known by its inode, its
    // change time and its target (a freed inode number is soon reused), so
    // that only that one is ever removed; whatever else stands there is the
    // user's.
    bool linkMade = false;
    struct stat linkStat {};
    std::string linkTarget;
    bool pluggedIn = false;

    bool hostPresent = false;
    bool hostRaw = false;
    long hostBaud = 0;
    uint64_t hostOpens = 0, hostCloses = 0;

    // Line and protocol.
    std::deque<InByte> in;
    int64_t lastInUs = 0;
    Proto proto = Proto::Idle;
    int protoCount = 0;
    int64_t protoSinceUs = 0;
    uint64_t modeStartSeq = 0;
    uint8_t txSum = 0;
    uint64_t syncAnswers = 0;

    // Registers.
    int channel = 0;
    uint8_t digitalOut = 0;
    uint8_t dacLow = 0;
    uint16_t dac[2] = {0, 0};
    uint8_t modeRegHi = 0, modeRegMid = 0, convCycles = 2, rateReload = 96, divideBy = 0;
    uint32_t intervalTicks = 4799;
    int speedCode = 0;

    // Scanning.
    bool scanning = false;
    int scanToken = 0;
    int64_t scanStartUs = 0;
    double scanIntervalUs = 0;
    uint64_t scanIndex = 0;  // records scheduled since the start
    uint64_t recordsSent = 0;

    // Output.
    std::deque<OutItem> out;
    std::vector<uint8_t> wbuf;  // taken off the line model, not yet accepted by the pty
    bool writeBlocked = false;
    int64_t lineFreeUs = 0;
    int64_t garbageNextUs = 0;

    std::deque<TracePacket> trace;
    uint64_t nextSeq = 1;

    std::mt19937_64 rng;
    int64_t startUs = 0;

    // ----- helpers, all called with mu held -----

    void touch() { changed = true; }

    void wake() const {
        if (wakeFd >= 0) {
            uint64_t one = 1;
            ssize_t r = ::write(wakeFd, &one, sizeof one);
            (void)r;
        }
    }

    long lineBaud() const {
        if (opt.lineBaud > 0) return opt.lineBaud;
        return hostBaud > 0 ? hostBaud : 9600;
    }
    bool speedMismatch() const {
        return opt.lineBaud > 0 && hostBaud > 0 && hostBaud != opt.lineBaud;
    }
    int64_t charUs() const { return opt.pacing ? 10000000 / lineBaud() : 0; }
    int64_t gapUs() const { return std::max(kGapChars * charUs(), kMinGapUs); }

    uint64_t addTrace(TracePacket::Dir dir, std::vector<uint8_t> bytes, std::string kind,
                      int64_t first, int64_t last) {
        TracePacket p;
        p.seq = nextSeq++;
        p.dir = dir;
        p.bytes = std::move(bytes);
        p.kind = std::move(kind);
        p.firstUs = first;
        p.lastUs = last;
        trace.push_back(std::move(p));
        while (trace.size() > kTraceLimit) trace.pop_front();
        touch();
        return trace.back().seq;
    }
    TracePacket* traceEntry(uint64_t seq) {
        auto it = std::lower_bound(trace.begin(), trace.end(), seq,
                                   [](const TracePacket& p, uint64_t s) { return p.seq < s; });
        return (it != trace.end() && it->seq == seq) ? &*it : nullptr;
    }
    void traceIn(size_t n, const std::string& kind) {
        std::vector<uint8_t> bytes;
        for (size_t i = 0; i < n; ++i) bytes.push_back(in[i].value);
        addTrace(TracePacket::Dir::HostToSim, std::move(bytes), kind, in[0].arrivalUs,
                 in[n - 1].arrivalUs);
    }
    void consume(size_t n) { in.erase(in.begin(), in.begin() + long(n)); }

    double signalMv(int ch, int64_t tUs) {
        SignalSource src;
        auto it = opt.signals.find(ch);
        if (it != opt.signals.end()) {
            src = it->second;
        } else if (ch == 6) {
            src = SignalSource::constant(5000.0);
        }
        double t = double(tUs - startUs) / 1e6;
        double mv = 0;
        switch (src.kind) {
            case SignalSource::Kind::Constant:
                mv = src.millivolts;
                break;
            case SignalSource::Kind::Sine:
                mv = src.offsetMv +
                     src.amplitudeMv * std::sin(2 * std::numbers::pi * src.frequencyHz * t);
                break;
            case SignalSource::Kind::Ramp: {
                double period = src.rampPeriodS > 0 ? src.rampPeriodS : 1.0;
                double frac = t / period - std::floor(t / period);
                mv = src.rampFromMv + (src.rampToMv - src.rampFromMv) * frac;
                break;
            }
        }
        if (src.noiseMv > 0) mv += std::normal_distribution<double>(0.0, src.noiseMv)(rng);
        return mv;
    }
    int wordSize() const { return opt.wordSize == 2 ? 2 : 3; }
    std::vector<uint8_t> readingBytes(int ch, int64_t tUs) {
        double c = std::round(opt.zeroCount + signalMv(ch, tUs) * opt.countsPerMv);
        double top = wordSize() == 2 ? 65535.0 : 16777215.0;
        if (!(c >= 0)) c = 0;  // also catches NaN
        if (c > top) c = top;
        uint32_t v = uint32_t(c);
        std::vector<uint8_t> b;
        for (int i = 0; i < wordSize(); ++i) b.push_back(uint8_t(v >> (8 * i)));
        return b;
    }
    int64_t conversionUs() const {
        int sub = 256 - rateReload;
        return int64_t(std::llround(double(convCycles) * sub / 19200.0 * 1e6));
    }
    double tickRate() const { return 4800.0 / double(1 << std::clamp(speedCode, 0, 5)); }

    std::vector<uint8_t> junk(size_t n) {
        std::vector<uint8_t> b(n);
        for (auto& x : b) x = uint8_t(0xE0 | (rng() & 0x1F));
        return b;
    }

    void pushOut(std::vector<uint8_t> bytes, int64_t notBefore, const std::string& kind,
                 bool record) {
        if (bytes.empty()) return;
        if (out.size() >= kMaxQueuedReplies) return;  // the host stopped reading long ago
        OutItem item;
        item.traceSeq = addTrace(TracePacket::Dir::SimToHost, bytes, kind, -1, -1);
        item.bytes = std::move(bytes);
        item.notBeforeUs = notBefore;
        item.record = record;
        out.push_back(std::move(item));
    }

    // Queues a reply with the faults configured for its key applied. The
    // check byte is formed here, after a wrong first byte has replaced the
    // echo, so that it always covers what really went out.
    void reply(int key, std::vector<uint8_t> bytes, int64_t notBefore, bool isCheck = false) {
        if (opt.faults.silent) return;
        ReplyFault f;
        auto it = opt.faults.replies.find(key);
        if (it != opt.faults.replies.end()) f = it->second;
        if (f.wrongFirstByte >= 0 && !bytes.empty()) bytes[0] = uint8_t(f.wrongFirstByte);
        if (key == kReplyModeEcho && opt.faults.modeEchoIndex >= 0 &&
            size_t(opt.faults.modeEchoIndex) < bytes.size())
            bytes[size_t(opt.faults.modeEchoIndex)] = opt.faults.modeEchoValue;
        if (isCheck && bytes.size() == 2) bytes[1] = uint8_t(txSum + bytes[0]);
        if (f.cutAfter >= 0 && size_t(f.cutAfter) < bytes.size()) bytes.resize(size_t(f.cutAfter));
        notBefore += int64_t(f.delayMs) * 1000;
        for (uint8_t b : bytes) txSum = uint8_t(txSum + b);
        if (isCheck) txSum = 0;
        std::string kind = "reply:" + std::to_string(key);
        if (speedMismatch()) {
            bytes = junk(bytes.size());
            kind += "(garbled)";
        }
        pushOut(std::move(bytes), notBefore, kind, false);
    }

    void enterProto(Proto p, int64_t t) {
        proto = p;
        protoCount = 0;
        protoSinceUs = t;
        touch();
    }

    void answerSync(int64_t t) {
        if (opt.faults.neverSync) return;
        ++syncAnswers;
        reply(kReplySync, {3}, t);
    }

    void speedCodeExchange(uint8_t code, int64_t t) {
        txSum = 0;  // the check-byte window opens with the speed code
        uint8_t echo = code;
        if (opt.faults.wrongSpeedEchoes > 0) {
            --opt.faults.wrongSpeedEchoes;
            echo = uint8_t(code + 1);
        }
        if (code <= 5) speedCode = code;
        reply(kReplySpeedCode, {echo}, t);
        enterProto(Proto::SpeedAccepted, t);
    }

    void modeEcho(int64_t t) { reply(kReplyModeEcho, {modeRegHi, modeRegMid, convCycles}, t); }

    // A packet while register packets are expected.
    void registerPacket(uint8_t a, uint8_t b, int64_t t) {
        int n = protoCount++;
        touch();
        if (proto == Proto::ModeLoad || proto == Proto::ModeReload) {
            if (n == 0) {
                modeRegHi = a;
                modeRegMid = b;
            } else if (n == 1) {
                convCycles = a;
                rateReload = b;
            } else if (n == 2) {
                divideBy = a;
            }
            if (proto == Proto::ModeReload && n == 1) {
                modeEcho(t);
                enterProto(Proto::Idle, t);
            } else if (proto == Proto::ModeLoad && n == 3) {
                modeEcho(t);
                enterProto(Proto::IntervalLoad, t);
            }
        } else if (proto == Proto::IntervalLoad) {
            if (n == 0) {
                intervalTicks = (intervalTicks & 0xFF0000u) | a | (uint32_t(b) << 8);
            } else if (n == 1) {
                intervalTicks = (intervalTicks & 0x00FFFFu) | (uint32_t(a) << 16);
            }
            if (n == 4) enterProto(Proto::Idle, t);
        }
    }

    void startScan(uint8_t token, int64_t t) {
        scanning = true;
        scanToken = token;
        scanStartUs = t;
        scanIndex = 0;
        scanIntervalUs = double(intervalTicks + 1) / tickRate() * 1e6;
        touch();
    }

    void command(uint8_t cmd, uint8_t data, int64_t t) {
        switch (cmd) {
            case 1:
                channel = data >> 4;
                break;
            case 2:
                digitalOut = data;
                break;
            case 8:
                dacLow = data;
                break;
            case 9:
                dac[(data & 0x80) ? 1 : 0] = uint16_t(((data & 0x3F) << 8) | dacLow);
                break;
            case 128:
                reply(128, {128, opt.digitalInput}, t);
                break;
            case 142:
                reply(142, {142, opt.digitalInput, uint8_t(142 + opt.digitalInput)}, t);
                break;
            case 129: {
                int64_t done = t + conversionUs();
                std::vector<uint8_t> b{129};
                for (uint8_t x : readingBytes(channel, done)) b.push_back(x);
                reply(129, std::move(b), done);
                break;
            }
            case 132:
                reply(132, {132}, t);
                enterProto(Proto::ModeReload, t);
                break;
            case 134:
                reply(134, {134, opt.version}, t);
                break;
            case 135:
                reply(135, {135, 0}, t, true);
                break;
            case 137:
            case 139:
            case 140:
            case 141:
                reply(cmd, {cmd}, t);
                startScan(cmd, t);
                break;
            case 138:
                scanning = false;
                reply(138, {138}, t);
                break;
            default:
                break;
        }
        touch();
    }

    // Interprets what has arrived; true when it consumed bytes or changed
    // state, so the caller runs it again.
    bool parseOne(int64_t now, int64_t& wakeAt) {
        if (proto == Proto::ModeLoad && protoCount == 0 && in.empty()) {
            if (now >= protoSinceUs + kModeStartWaitUs + gapUs()) {
                // Nothing followed the 0: it was a synchronisation byte.
                if (TracePacket* p = traceEntry(modeStartSeq)) p->kind = "sync";
                answerSync(now);
                enterProto(Proto::SpeedAccepted, now);
                return true;
            }
            wakeAt = std::min(wakeAt, protoSinceUs + kModeStartWaitUs + gapUs() + 1);
        }
        if ((proto == Proto::IntervalLoad || proto == Proto::ModeReload) && in.empty()) {
            if (now >= protoSinceUs + kRegisterWaitUs) {
                enterProto(Proto::Idle, now);
                return true;
            }
            wakeAt = std::min(wakeAt, protoSinceUs + kRegisterWaitUs);
        }
        if (in.empty()) return false;
        if (in[0].arrivalUs > now) {
            wakeAt = std::min(wakeAt, in[0].arrivalUs);
            return false;
        }

        const int64_t gap = gapUs();
        size_t burst = 1;
        while (burst < 3 && burst < in.size() &&
               in[burst].arrivalUs - in[burst - 1].arrivalUs <= gap && in[burst].arrivalUs <= now)
            ++burst;
        bool closed = burst == 3 ||
                      (burst < in.size() && in[burst].arrivalUs - in[burst - 1].arrivalUs > gap) ||
                      (burst == in.size() && now - in[burst - 1].arrivalUs > gap);
        int64_t closeAt =
            burst < in.size() ? in[burst].arrivalUs : in[burst - 1].arrivalUs + gap + 1;

        const uint8_t b0 = in[0].value;
        const int64_t t = in[std::min(burst, in.size()) - 1].arrivalUs;

        if (proto == Proto::ModeLoad || proto == Proto::ModeReload ||
            proto == Proto::IntervalLoad) {
            if (!closed) {
                wakeAt = std::min(wakeAt, closeAt);
                return false;
            }
            if (burst == 3) {
                uint8_t b1 = in[1].value, b2 = in[2].value;
                if (uint8_t(b0 + b1) == b2) {
                    traceIn(3, proto == Proto::IntervalLoad ? "interval" : "mode");
                    consume(3);
                    registerPacket(b0, b1, t);
                } else {
                    traceIn(3, "bad-sum");
                    consume(3);
                    enterProto(Proto::Idle, t);
                }
                return true;
            }
            if (burst == 2) {
                traceIn(2, "incomplete");
                consume(2);
                enterProto(Proto::Idle, t);
                return true;
            }
            // A lone byte: whatever was being loaded is abandoned, and the
            // byte means what it means in the idle state.
            enterProto(Proto::Idle, t);
            return true;
        }

        if (b0 == 0) {
            if (proto == Proto::SpeedAccepted) {
                modeStartSeq = addTrace(TracePacket::Dir::HostToSim, {0}, "mode-start",
                                        in[0].arrivalUs, in[0].arrivalUs);
                int64_t at = in[0].arrivalUs;
                consume(1);
                enterProto(Proto::ModeLoad, at);
            } else {
                traceIn(1, "sync");
                int64_t at = in[0].arrivalUs;
                consume(1);
                answerSync(at);
            }
            return true;
        }
        if (b0 == 136) {
            if (in.size() > 1 && in[1].arrivalUs <= now) {
                uint8_t code = in[1].value;
                int64_t at = in[1].arrivalUs;
                traceIn(2, code <= 5 ? "speed-code" : "bad-speed-code");
                consume(2);
                if (code <= 5) speedCodeExchange(code, at);
                return true;
            }
            if (in.size() > 1) {
                wakeAt = std::min(wakeAt, in[1].arrivalUs);
                return false;
            }
            int64_t limit = in[0].arrivalUs + kSpeedCodeWaitUs + gap;
            if (now < limit) {
                wakeAt = std::min(wakeAt, limit + 1);
                return false;
            }
            // Nothing followed: an echo test of the byte 136.
        } else if (!closed) {
            wakeAt = std::min(wakeAt, closeAt);
            return false;
        }

        if (burst == 1 || b0 == 136) {
            int64_t at = in[0].arrivalUs;
            traceIn(1, "echo-test");
            consume(1);
            reply(kReplyEchoTest, {b0}, std::max(at, now));
            return true;
        }
        if (burst == 2) {
            traceIn(2, "incomplete");
            consume(2);
            return true;
        }
        uint8_t b1 = in[1].value, b2 = in[2].value;
        const char* kind = commandKind(b0);
        if (uint8_t(b0 + b1) != b2) {
            traceIn(3, "bad-sum");
        } else if (!kind) {
            traceIn(3, "unknown");
        } else {
            traceIn(3, kind);
            consume(3);
            command(b0, b1, t);
            return true;
        }
        consume(3);
        return true;
    }

    void serviceScan(int64_t now, int64_t& wakeAt) {
        if (!scanning) return;
        bool extra = scanToken == 140 || scanToken == 141;
        auto record = [&](int64_t at) {
            if (opt.faults.silent) return;
            std::vector<uint8_t> b = readingBytes(channel, at);
            if (extra) b.push_back(uint8_t(scanIndex));
            int64_t notBefore = at;
            auto it = opt.faults.replies.find(kReplyScanRecord);
            if (it != opt.faults.replies.end()) {
                const ReplyFault& f = it->second;
                if (f.wrongFirstByte >= 0) b[0] = uint8_t(f.wrongFirstByte);
                if (f.cutAfter >= 0 && size_t(f.cutAfter) < b.size()) b.resize(size_t(f.cutAfter));
                notBefore += int64_t(f.delayMs) * 1000;
            }
            for (uint8_t x : b) txSum = uint8_t(txSum + x);
            std::string kind = "record";
            if (speedMismatch()) {
                b = junk(b.size());
                kind += "(garbled)";
            }
            pushOut(std::move(b), notBefore, kind, true);
        };
        if (opt.faults.floodScan) {
            // Back to back: new records as soon as the line has taken the last.
            // The interval's schedule moves along, so that once the flood
            // ends the next record comes one interval on, not after a pause
            // as long as the flood ran ahead of it.
            scanStartUs = now - int64_t(std::llround(double(scanIndex) * scanIntervalUs));
            if (!hostPresent || !hostRaw || writeBlocked || !wbuf.empty()) return;
            const size_t batch = opt.pacing ? 1 : 64;
            for (size_t i = out.size(); i < batch; ++i) {
                ++scanIndex;
                record(now);
            }
            return;
        }
        for (;;) {
            int64_t due =
                scanStartUs + int64_t(std::llround(double(scanIndex + 1) * scanIntervalUs));
            if (due > now) {
                wakeAt = std::min(wakeAt, due);
                break;
            }
            ++scanIndex;
            record(due);
        }
    }

    bool flushWbuf() {
        while (!wbuf.empty()) {
            ssize_t n = ::write(masterFd, wbuf.data(), wbuf.size());
            if (n > 0) {
                wbuf.erase(wbuf.begin(), wbuf.begin() + n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                writeBlocked = true;
                return false;
            }
            wbuf.clear();  // the host has gone: those bytes are lost on the line
            return false;
        }
        writeBlocked = false;
        return true;
    }

    void serviceWriter(int64_t now, int64_t& wakeAt) {
        if (!hostPresent) {
            // Nobody listening: what is due goes out into the void.
            wbuf.clear();
            writeBlocked = false;
            while (!out.empty() && out.front().notBeforeUs <= now) {
                if (out.front().record) ++recordsSent;
                dropFront();
            }
            if (!out.empty()) wakeAt = std::min(wakeAt, out.front().notBeforeUs);
            return;
        }
        if (!hostRaw) {
            // Until the host configures the port the tty would echo our
            // bytes back to us: hold them.
            if (!out.empty() || opt.faults.garbageRate > 0)
                wakeAt = std::min(wakeAt, now + kAbsentPollUs);
            return;
        }
        if (!flushWbuf()) return;
        const int64_t cu = charUs();
        const double rate = opt.faults.garbageRate;
        // Noise does not pile up while nobody listens.
        if (rate > 0 && garbageNextUs < now - 100000) garbageNextUs = now;
        lineFreeUs = std::max(lineFreeUs, now - cu);  // an idle line does not bank time
        while (wbuf.size() < kWriteChunk) {
            int64_t itemDue =
                out.empty() ? INT64_MAX : std::max(out.front().notBeforeUs, lineFreeUs);
            int64_t junkDue = rate > 0 ? std::max(garbageNextUs, lineFreeUs) : INT64_MAX;
            int64_t due = std::min(itemDue, junkDue);
            if (due == INT64_MAX) break;
            if (due > now) {
                wakeAt = std::min(wakeAt, due);
                break;
            }
            // Trace times are the line model's: when the byte is on the wire.
            if (junkDue <= itemDue) {
                uint8_t b = uint8_t(rng());
                wbuf.push_back(b);
                addTrace(TracePacket::Dir::SimToHost, {b}, "garbage", due, due);
                double gapS = std::exponential_distribution<double>(rate)(rng);
                garbageNextUs = junkDue + std::max<int64_t>(1, int64_t(gapS * 1e6));
            } else {
                OutItem& item = out.front();
                wbuf.push_back(item.bytes[item.pos]);
                TracePacket* p = traceEntry(item.traceSeq);
                if (p && item.pos == 0) p->firstUs = due;
                if (++item.pos == item.bytes.size()) {
                    if (p) p->lastUs = std::max<int64_t>(due, 1);
                    if (item.record) ++recordsSent;
                    out.pop_front();
                }
                touch();
            }
            lineFreeUs = due + cu;
        }
        flushWbuf();
    }

    // A reply that never reaches a host: its trace entry says so.
    void dropFront() {
        if (TracePacket* p = traceEntry(out.front().traceSeq)) {
            p->kind += "(lost)";
            p->lastUs = 0;
        }
        out.pop_front();
        touch();
    }

    void markAbsent() {
        if (hostPresent) {
            hostPresent = false;
            ++hostCloses;
            touch();
        }
    }

    // Sees whether a host holds the slave, reads its bytes and its settings.
    void serviceHost(int64_t now) {
        pollfd p{masterFd, POLLIN, 0};
        int r = ::poll(&p, 1, 0);
        if (r > 0 && (p.revents & POLLHUP) && !(p.revents & POLLIN)) {
            markAbsent();
            return;
        }
        if (!hostPresent) {
            hostPresent = true;
            ++hostOpens;
            lastInUs = 0;
            touch();
        }
        termios tio{};
        if (tcgetattr(masterFd, &tio) == 0) {
            bool raw = (tio.c_lflag & (ICANON | ECHO)) == 0;
            long baud = speedToBaud(cfgetospeed(&tio));
            if (raw != hostRaw || baud != hostBaud) touch();
            hostRaw = raw;
            hostBaud = baud;
        }
        uint8_t buf[512];
        for (;;) {
            ssize_t n = ::read(masterFd, buf, sizeof buf);
            if (n > 0) {
                if (speedMismatch()) {
                    // At the wrong speed the bits make no sense to the
                    // converter's UART; it answers with framing garbage.
                    std::vector<uint8_t> got(buf, buf + n);
                    addTrace(TracePacket::Dir::HostToSim, got, "garbled", now, now);
                    pushOut(junk(size_t(n)), now, "reply:garbled", false);
                    continue;
                }
                const int64_t cu = charUs();
                for (ssize_t i = 0; i < n; ++i) {
                    int64_t at = std::max(now, lastInUs) + cu;
                    lastInUs = at;
                    in.push_back({buf[i], at});
                }
                touch();
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EIO) markAbsent();
            break;
        }
    }

    void loop() {
        std::unique_lock<std::mutex> lk(mu);
        while (!stopRequested) {
            int64_t now = nowUs();
            int64_t wakeAt = now + 100000;
            bool watchMaster = false;
            if (masterFd >= 0) {
                serviceHost(now);
                while (parseOne(now, wakeAt)) {
                }
                serviceScan(now, wakeAt);
                serviceWriter(now, wakeAt);
                if (scanning && opt.faults.floodScan && hostPresent && hostRaw && !writeBlocked &&
                    out.empty())
                    wakeAt = std::min(wakeAt, lineFreeUs);
                if (hostPresent) {
                    watchMaster = true;
                } else {
                    wakeAt = std::min(wakeAt, now + kAbsentPollUs);
                }
            }
            if (changed) {
                changed = false;
                ++gen;
                cv.notify_all();
            }
            pollfd fds[2] = {{wakeFd, POLLIN, 0}, {masterFd, 0, 0}};
            if (watchMaster) fds[1].events = short(POLLIN | (writeBlocked ? POLLOUT : 0));
            int64_t waitUs = std::max<int64_t>(0, wakeAt - now);
            timespec ts{time_t(waitUs / 1000000), long(waitUs % 1000000) * 1000};
            lk.unlock();
            ::ppoll(fds, watchMaster ? 2 : 1, &ts, nullptr);
            if (fds[0].revents & POLLIN) {
                uint64_t v;
                ssize_t r = ::read(wakeFd, &v, sizeof v);
                (void)r;
            }
            lk.lock();
            ++loopPasses;
            if (passWaiters > 0) cv.notify_all();
        }
    }

    bool openPty() {
        int m = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (m < 0) return false;
        char name[128];
        if (grantpt(m) != 0 || unlockpt(m) != 0 || ptsname_r(m, name, sizeof name) != 0) {
            ::close(m);
            return false;
        }
        fcntl(m, F_SETFD, FD_CLOEXEC);
        // Open and close the slave once: from then on the master reports a
        // hang-up whenever no host holds the port, which is how the sim
        // tells that a host has come or gone.
        int s = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (s >= 0) ::close(s);
        masterFd = m;
        slave = name;
        pluggedIn = true;
        hostPresent = false;
        hostRaw = false;
        hostBaud = 0;
        return true;
    }

    void closePty() {
        if (masterFd >= 0) ::close(masterFd);
        masterFd = -1;
        pluggedIn = false;
        hostPresent = false;
        hostRaw = false;
        in.clear();
        while (!out.empty()) dropFront();
        wbuf.clear();
        writeBlocked = false;
    }

    // Removes the link only while it is still the one this instrument made:
    // a link or file that someone put in its place stays.
    void removeLink() {
        if (link.empty() || !linkMade) return;
        linkMade = false;
        if (isOurLink()) ::unlink(link.c_str());
    }

    bool isOurLink() const {
        struct stat st {};
        if (lstat(link.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
        if (st.st_dev != linkStat.st_dev || st.st_ino != linkStat.st_ino ||
            st.st_ctim.tv_sec != linkStat.st_ctim.tv_sec ||
            st.st_ctim.tv_nsec != linkStat.st_ctim.tv_nsec) {
            return false;
        }
        char target[4096];
        const ssize_t n = readlink(link.c_str(), target, sizeof target);
        return n >= 0 && std::string(target, static_cast<size_t>(n)) == linkTarget;
    }

    // Makes the link afresh. Never replaces an existing path: symlink()
    // itself refuses one (EEXIST), so there is no window in which a user's
    // file could be lost. 0, or the errno of the failure.
    int makeLink() {
        removeLink();  // our own earlier link, pointing at an older terminal
        if (::symlink(slave.c_str(), link.c_str()) != 0) return errno;
        if (lstat(link.c_str(), &linkStat) == 0) {
            linkMade = true;
            linkTarget = slave;
        }
        return 0;
    }

    void resetProtocol(int64_t t) {
        enterProto(Proto::Idle, t);
        scanning = false;
        txSum = 0;
        lineFreeUs = 0;
        lastInUs = 0;
    }

    void changedByApi() {
        ++gen;
        cv.notify_all();
        wake();
    }
};

VirtualInstrument::VirtualInstrument(SimOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->opt = std::move(options);
    impl_->rng.seed(impl_->opt.seed);
}

VirtualInstrument::~VirtualInstrument() {
    stop();
}

bool VirtualInstrument::start() {
    std::lock_guard<std::mutex> lk(impl_->mu);
    Impl& d = *impl_;
    if (d.running) return true;
    d.wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (d.wakeFd < 0) return false;
    if (!d.openPty()) {
        ::close(d.wakeFd);
        d.wakeFd = -1;
        return false;
    }
    d.startUs = nowUs();
    d.resetProtocol(d.startUs);
    d.stopRequested = false;
    d.running = true;
    d.thread = std::thread([&d] { d.loop(); });
    return true;
}

void VirtualInstrument::stop() {
    Impl& d = *impl_;
    {
        std::lock_guard<std::mutex> lk(d.mu);
        if (!d.running) return;
        d.stopRequested = true;
        d.wake();
    }
    d.thread.join();
    std::lock_guard<std::mutex> lk(d.mu);
    d.closePty();
    d.removeLink();
    d.link.clear();
    ::close(d.wakeFd);
    d.wakeFd = -1;
    d.running = false;
    ++d.gen;
    d.cv.notify_all();
}

bool VirtualInstrument::running() const {
    std::lock_guard<std::mutex> lk(impl_->mu);
    return impl_->running;
}

std::string VirtualInstrument::slavePath() const {
    std::lock_guard<std::mutex> lk(impl_->mu);
    return impl_->slave;
}

bool VirtualInstrument::createLink(const std::string& linkPath, int* error) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    Impl& d = *impl_;
    int err = EINVAL;
    if (d.pluggedIn && !linkPath.empty()) {
        if (d.link != linkPath) {
            d.removeLink();
            d.link = linkPath;
        }
        err = d.makeLink();
    }
    if (err != 0) d.link.clear();
    if (error != nullptr) *error = err;
    return err == 0;
}

std::string VirtualInstrument::linkPath() const {
    std::lock_guard<std::mutex> lk(impl_->mu);
    return impl_->link;
}

namespace {
template <typename F>
void mutate(VirtualInstrument::Impl& d, F f) {
    std::lock_guard<std::mutex> lk(d.mu);
    f(d);
    d.changedByApi();
}
}  // namespace

void VirtualInstrument::setSignal(int channel, const SignalSource& source) {
    mutate(*impl_, [&](Impl& d) { d.opt.signals[channel] = source; });
}
void VirtualInstrument::setDigitalInput(uint8_t value) {
    mutate(*impl_, [&](Impl& d) { d.opt.digitalInput = value; });
}
void VirtualInstrument::setVersion(uint8_t value) {
    mutate(*impl_, [&](Impl& d) { d.opt.version = value; });
}
void VirtualInstrument::setWordSize(int bytes) {
    mutate(*impl_, [&](Impl& d) { d.opt.wordSize = bytes == 2 ? 2 : 3; });
}
void VirtualInstrument::setPacing(bool on) {
    mutate(*impl_, [&](Impl& d) { d.opt.pacing = on; });
}
void VirtualInstrument::setLineBaud(long baud) {
    mutate(*impl_, [&](Impl& d) { d.opt.lineBaud = baud > 0 ? baud : 0; });
}
void VirtualInstrument::setZeroCount(double count) {
    mutate(*impl_, [&](Impl& d) { d.opt.zeroCount = count; });
}
void VirtualInstrument::setCountsPerMv(double countsPerMv) {
    mutate(*impl_, [&](Impl& d) { d.opt.countsPerMv = countsPerMv; });
}

void VirtualInstrument::setFaults(const Faults& faults) {
    mutate(*impl_, [&](Impl& d) { d.opt.faults = faults; });
}
Faults VirtualInstrument::faults() const {
    std::lock_guard<std::mutex> lk(impl_->mu);
    return impl_->opt.faults;
}
void VirtualInstrument::clearFaults() {
    setFaults(Faults{});
}
void VirtualInstrument::setSilent(bool on) {
    mutate(*impl_, [&](Impl& d) { d.opt.faults.silent = on; });
}
void VirtualInstrument::setNeverSync(bool on) {
    mutate(*impl_, [&](Impl& d) { d.opt.faults.neverSync = on; });
}
void VirtualInstrument::setWrongSpeedEchoes(int count) {
    mutate(*impl_, [&](Impl& d) { d.opt.faults.wrongSpeedEchoes = std::max(0, count); });
}
void VirtualInstrument::setModeEchoFault(int index, uint8_t value) {
    mutate(*impl_, [&](Impl& d) {
        d.opt.faults.modeEchoIndex = (index >= 0 && index <= 2) ? index : -1;
        d.opt.faults.modeEchoValue = value;
    });
}
void VirtualInstrument::setReplyFault(int replyKey, const ReplyFault& fault) {
    mutate(*impl_, [&](Impl& d) { d.opt.faults.replies[replyKey] = fault; });
}
void VirtualInstrument::setWrongFirstByte(int replyKey, int value) {
    mutate(*impl_, [&](Impl& d) {
        d.opt.faults.replies[replyKey].wrongFirstByte = (value >= 0 && value <= 255) ? value : -1;
    });
}
void VirtualInstrument::setCutReply(int replyKey, int afterBytes) {
    mutate(*impl_, [&](Impl& d) {
        d.opt.faults.replies[replyKey].cutAfter = afterBytes >= 0 ? afterBytes : -1;
    });
}
void VirtualInstrument::setReplyDelay(int replyKey, int ms) {
    mutate(*impl_, [&](Impl& d) { d.opt.faults.replies[replyKey].delayMs = std::max(0, ms); });
}
void VirtualInstrument::setGarbageRate(double bytesPerSecond) {
    mutate(*impl_, [&](Impl& d) {
        d.opt.faults.garbageRate = bytesPerSecond > 0 ? bytesPerSecond : 0;
        d.garbageNextUs = 0;
    });
}
void VirtualInstrument::setFloodScan(bool on) {
    mutate(*impl_, [&](Impl& d) { d.opt.faults.floodScan = on; });
}
void VirtualInstrument::injectBytes(const std::vector<uint8_t>& bytes) {
    mutate(*impl_, [&](Impl& d) { d.pushOut(bytes, nowUs(), "noise", false); });
}

void VirtualInstrument::hangUp() {
    std::unique_lock<std::mutex> lk(impl_->mu);
    Impl& d = *impl_;
    if (!d.running) return;
    d.closePty();
    d.removeLink();
    d.scanning = false;
    d.changedByApi();
    // While the instrument's thread waits on the master in ppoll, the
    // terminal outlives the close until that wait returns; only then does
    // the host see the hang-up. Returns once it has.
    const uint64_t pass = d.loopPasses;
    ++d.passWaiters;
    d.cv.wait(lk, [&] { return d.loopPasses != pass; });
    --d.passWaiters;
}

bool VirtualInstrument::replug() {
    std::lock_guard<std::mutex> lk(impl_->mu);
    Impl& d = *impl_;
    if (!d.running) return false;
    d.closePty();
    bool ok = d.openPty();
    d.resetProtocol(nowUs());
    if (ok && !d.link.empty()) ok = d.makeLink() == 0;
    d.changedByApi();
    return ok;
}

DeviceState VirtualInstrument::state() const {
    std::lock_guard<std::mutex> lk(impl_->mu);
    const Impl& d = *impl_;
    DeviceState s;
    s.protocolState = protoName(d.proto);
    s.channel = d.channel;
    s.digitalOut = d.digitalOut;
    s.dacCounts[0] = d.dac[0];
    s.dacCounts[1] = d.dac[1];
    s.modeRegHi = d.modeRegHi;
    s.modeRegMid = d.modeRegMid;
    s.convCycles = d.convCycles;
    s.rateReload = d.rateReload;
    s.divideBy = d.divideBy;
    s.intervalTicks = d.intervalTicks;
    s.speedCode = d.speedCode;
    s.scanning = d.scanning;
    s.scanToken = d.scanToken;
    s.recordsSent = d.recordsSent;
    s.hostPresent = d.hostPresent;
    s.hostRaw = d.hostRaw;
    s.hostBaud = d.hostBaud;
    s.hostOpens = d.hostOpens;
    s.hostCloses = d.hostCloses;
    s.syncAnswers = d.syncAnswers;
    s.pluggedIn = d.pluggedIn;
    return s;
}

std::vector<TracePacket> VirtualInstrument::trace() const {
    std::lock_guard<std::mutex> lk(impl_->mu);
    return {impl_->trace.begin(), impl_->trace.end()};
}

std::vector<TracePacket> VirtualInstrument::traceSince(uint64_t seq) const {
    std::lock_guard<std::mutex> lk(impl_->mu);
    std::vector<TracePacket> r;
    for (const auto& p : impl_->trace)
        if (p.seq >= seq) r.push_back(p);
    return r;
}

std::vector<uint8_t> VirtualInstrument::hostBytes() const {
    std::lock_guard<std::mutex> lk(impl_->mu);
    std::vector<uint8_t> r;
    for (const auto& p : impl_->trace)
        if (p.dir == TracePacket::Dir::HostToSim) r.insert(r.end(), p.bytes.begin(), p.bytes.end());
    return r;
}

std::vector<uint8_t> VirtualInstrument::simBytes() const {
    std::lock_guard<std::mutex> lk(impl_->mu);
    std::vector<uint8_t> r;
    for (const auto& p : impl_->trace)
        if (p.dir == TracePacket::Dir::SimToHost && p.lastUs > 0)
            r.insert(r.end(), p.bytes.begin(), p.bytes.end());
    return r;
}

void VirtualInstrument::clearTrace() {
    mutate(*impl_, [&](Impl& d) {
        // Replies still on their way stay, so their times get filled in.
        std::deque<TracePacket> kept;
        for (auto& p : d.trace)
            if (p.dir == TracePacket::Dir::SimToHost && p.lastUs < 0) kept.push_back(std::move(p));
        d.trace = std::move(kept);
    });
}

bool VirtualInstrument::waitUntil(const std::function<bool()>& pred, int timeoutMs) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock<std::mutex> lk(impl_->mu);
    for (;;) {
        uint64_t g = impl_->gen;
        lk.unlock();
        if (pred()) return true;
        lk.lock();
        if (impl_->gen != g) continue;  // changed while pred ran: check again at once
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            lk.unlock();
            return pred();
        }
        // Re-check now and then as well, for predicates that involve time.
        impl_->cv.wait_until(lk, std::min(deadline, now + std::chrono::milliseconds(20)));
    }
}

bool VirtualInstrument::waitForHostBytes(size_t n, int timeoutMs) const {
    // Counts under the lock instead of copying every byte at each check.
    auto hostByteCount = [this] {
        std::lock_guard<std::mutex> lk(impl_->mu);
        size_t count = 0;
        for (const auto& p : impl_->trace)
            if (p.dir == TracePacket::Dir::HostToSim) count += p.bytes.size();
        return count;
    };
    return waitUntil([&] { return hostByteCount() >= n; }, timeoutMs);
}

}  // namespace q417sim
