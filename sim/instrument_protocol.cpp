/*
 * Turns the host's bytes and the passage of time into a simulated instrument's replies and scan
 * records. receive() only stores timestamped bytes; service() runs parseOne() until nothing more
 * can be interpreted, then serviceScan() adds the records that are due. Silence counts as input
 * too, since a byte can be an echo test, a sync or the start of a packet depending on what follows
 * it and on the protocol state. Output waits in one queue that the caller empties or drops.
 * Replies and records feed one running sum, so a check byte depends on what was queued before it.
 */
#include "instrument_protocol.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace q417sim {
namespace {

// A lone byte is one followed by silence for longer than this many character
// times; a packet's bytes come in one burst.
constexpr int64_t kGapChars = 4;
// The floor under gapUs(): without pacing a character time is 0, which would leave no room for a
// pause inside a packet.
constexpr int64_t kMinGapUs = 3000;
// The host writes 136 and the speed code with two separate writes, and the
// lone 0 before the mode load separately from the mode packets; a descheduled
// host may leave a pause between them, so these get a longer allowance.
constexpr int64_t kSpeedCodeWaitUs = 50000;
constexpr int64_t kModeStartWaitUs = 30000;
// Register packets (scan interval, mode reload) that have not come this long
// after their lead-in are given up, and the instrument is idle again.
constexpr int64_t kRegisterWaitUs = 3000000;
constexpr size_t kMaxQueuedReplies = 10000;

// What a command packet is called in the trace; null for a byte that is no command.
const char* commandKind(uint8_t cmd) {
    // parseOne() calls command() only for a byte that has a name here, so a new command needs a
    // case in both switches.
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

}  // namespace

InstrumentProtocol::InstrumentProtocol(SimOptions options, InstrumentTrace* trace)
    : opt_(std::move(options)), trace_(trace) {
    rng_.seed(opt_.seed);
}

const char* InstrumentProtocol::protoName(Proto p) {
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

void InstrumentProtocol::setLineTiming(int64_t charUs, bool garbled) {
    charUs_ = charUs;
    garbled_ = garbled;
}

void InstrumentProtocol::start(int64_t nowUs) {
    startUs_ = nowUs;
    reset(nowUs);
}

// Both queues stay as they are; a caller that wants them empty also needs clearInput() and
// dropAllOutputs().
void InstrumentProtocol::reset(int64_t nowUs) {
    enterProto(Proto::Idle, nowUs);
    scanning_ = false;
    txSum_ = 0;
}

void InstrumentProtocol::stopScan() {
    scanning_ = false;
    touch();
}

// At 9600 baud a character takes 1042 us, so the gap is 4168 us; at 19200 baud four characters are
// about 2084 us and the 3000 us floor applies.
int64_t InstrumentProtocol::gapUs() const {
    return std::max(kGapChars * charUs_, kMinGapUs);
}

void InstrumentProtocol::receive(uint8_t byte, int64_t arrivalUs) {
    in_.push_back({byte, arrivalUs});
    touch();
}

void InstrumentProtocol::receiveGarbled(const std::vector<uint8_t>& bytes, int64_t nowUs) {
    // At the wrong speed the bits make no sense to the converter's UART; it
    // answers with framing garbage.
    trace_->add(TracePacket::Dir::HostToSim, bytes, "garbled", nowUs, nowUs);
    pushOut(junk(bytes.size()), nowUs, "reply:garbled", false);
}

void InstrumentProtocol::clearInput() {
    in_.clear();
}

// Reads the first n bytes of in_ without removing them, so it has to run before consume(). n must
// be at least 1.
void InstrumentProtocol::traceIn(size_t n, const std::string& kind) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < n; ++i) bytes.push_back(in_[i].value);
    trace_->add(TracePacket::Dir::HostToSim, std::move(bytes), kind, in_[0].arrivalUs,
                in_[n - 1].arrivalUs);
}

void InstrumentProtocol::consume(size_t n) {
    in_.erase(in_.begin(), in_.begin() + long(n));
}

// Turns the voltage at tUs into a count, clamps it to the word size and splits it low byte first.
// With a zero count of 100 and 1677.7216 counts per mV, 5000 mV gives 8388708, or 0x800064, sent
// as 64 00 80.
std::vector<uint8_t> InstrumentProtocol::readingBytes(int ch, int64_t tUs) {
    const double mv =
        sourceOfChannel(opt_.signals, ch).millivoltsAt(double(tUs - startUs_) / 1e6, rng_);
    double c = std::round(opt_.zeroCount + mv * opt_.countsPerMv);
    double top = wordSize() == 2 ? 65535.0 : 16777215.0;
    if (!(c >= 0)) c = 0;  // also catches NaN
    if (c > top) c = top;
    uint32_t v = uint32_t(c);
    std::vector<uint8_t> b;
    for (int i = 0; i < wordSize(); ++i) b.push_back(uint8_t(v >> (8 * i)));
    return b;
}

// The reload value is taken from 256, so 96 leaves 160; with 2 cycles that is 320 / 19200 s, or
// 16667 us. sub is never below 1.
int64_t InstrumentProtocol::conversionUs() const {
    int sub = 256 - rateReload_;
    return int64_t(std::llround(double(convCycles_) * sub / 19200.0 * 1e6));
}

double InstrumentProtocol::tickRate() const {
    return 4800.0 / double(1 << std::clamp(speedCode_, 0, 5));
}

std::vector<uint8_t> InstrumentProtocol::junk(size_t n) {
    std::vector<uint8_t> b(n);
    for (auto& x : b) x = uint8_t(0xE0 | (rng_() & 0x1F));
    return b;
}

void InstrumentProtocol::pushOut(std::vector<uint8_t> bytes, int64_t notBefore,
                                 const std::string& kind, bool record) {
    // takeByte() reads a byte before it checks the length, so an empty item must never enter the
    // queue. A reply cut to 0 bytes ends here.
    if (bytes.empty()) return;
    if (out_.size() >= kMaxQueuedReplies) return;  // the host stopped reading long ago
    OutputItem item;
    // Copies the bytes into the trace before they are moved into the item. The times stay -1 until
    // the packet goes out or is lost.
    item.traceSeq = trace_->add(TracePacket::Dir::SimToHost, bytes, kind, -1, -1);
    item.bytes = std::move(bytes);
    item.notBeforeUs = notBefore;
    item.kind = kind;
    item.record = record;
    out_.push_back(std::move(item));
}

void InstrumentProtocol::queueStray(std::vector<uint8_t> bytes, int64_t notBeforeUs,
                                    const std::string& kind) {
    pushOut(std::move(bytes), notBeforeUs, kind, false);
}

// Queues a reply with the faults configured for its key applied. The check
// byte is formed here, after a wrong first byte has replaced the echo, so
// that it always covers what really went out.
void InstrumentProtocol::reply(int key, std::vector<uint8_t> bytes, int64_t notBefore,
                               bool isCheck) {
    if (opt_.faults.silent) return;
    ReplyFault f;
    auto it = opt_.faults.replies.find(key);
    if (it != opt_.faults.replies.end()) f = it->second;
    if (f.wrongFirstByte >= 0 && !bytes.empty()) bytes[0] = uint8_t(f.wrongFirstByte);
    if (key == kReplyModeEcho && opt_.faults.modeEchoIndex >= 0 &&
        size_t(opt_.faults.modeEchoIndex) < bytes.size())
        bytes[size_t(opt_.faults.modeEchoIndex)] = opt_.faults.modeEchoValue;
    // The sum so far plus the first byte, modulo 256. After a speed echo of 0 and a version reply
    // of 134, 17 the sum is 151, so the check reply is 135, 30.
    if (isCheck && bytes.size() == 2) bytes[1] = uint8_t(txSum_ + bytes[0]);
    // Cutting comes after the check byte is formed and before the summing below, so bytes that are
    // cut off do not count.
    if (f.cutAfter >= 0 && size_t(f.cutAfter) < bytes.size()) bytes.resize(size_t(f.cutAfter));
    notBefore += int64_t(f.delayMs) * 1000;
    for (uint8_t b : bytes) txSum_ = uint8_t(txSum_ + b);
    if (isCheck) txSum_ = 0;
    std::string kind = "reply:" + std::to_string(key);
    if (garbled_) {
        bytes = junk(bytes.size());
        kind += "(garbled)";
    }
    pushOut(std::move(bytes), notBefore, kind, false);
}

void InstrumentProtocol::enterProto(Proto p, int64_t t) {
    proto_ = p;
    protoCount_ = 0;
    protoSinceUs_ = t;
    touch();
}

void InstrumentProtocol::answerSync(int64_t t) {
    if (opt_.faults.neverSync) return;
    ++syncAnswers_;
    reply(kReplySync, {3}, t);
}

// A wrong echo changes only what is sent: for code 3 the host sees 4, yet speedCode_ becomes 3.
// Each such echo uses up one of the fault's count.
void InstrumentProtocol::speedCodeExchange(uint8_t code, int64_t t) {
    txSum_ = 0;  // the check-byte window opens with the speed code
    uint8_t echo = code;
    if (opt_.faults.wrongSpeedEchoes > 0) {
        --opt_.faults.wrongSpeedEchoes;
        echo = uint8_t(code + 1);
    }
    if (code <= 5) speedCode_ = code;
    reply(kReplySpeedCode, {echo}, t);
    enterProto(Proto::SpeedAccepted, t);
}

void InstrumentProtocol::modeEcho(int64_t t) {
    reply(kReplyModeEcho, {modeRegHi_, modeRegMid_, convCycles_}, t);
}

// A packet while register packets are expected.
void InstrumentProtocol::registerPacket(uint8_t a, uint8_t b, int64_t t) {
    // n is this packet's place in the sequence, from 0. A mode load takes four packets and a
    // reload two, then the echo goes out; the interval load takes five, of which only the first
    // two are stored. Packets do not move protoSinceUs_, so the register timeout covers the whole
    // sequence instead of each packet.
    int n = protoCount_++;
    touch();
    if (proto_ == Proto::ModeLoad || proto_ == Proto::ModeReload) {
        if (n == 0) {
            modeRegHi_ = a;
            modeRegMid_ = b;
        } else if (n == 1) {
            convCycles_ = a;
            rateReload_ = b;
        } else if (n == 2) {
            divideBy_ = a;
        }
        if (proto_ == Proto::ModeReload && n == 1) {
            modeEcho(t);
            enterProto(Proto::Idle, t);
        } else if (proto_ == Proto::ModeLoad && n == 3) {
            modeEcho(t);
            enterProto(Proto::IntervalLoad, t);
        }
    } else if (proto_ == Proto::IntervalLoad) {
        if (n == 0) {
            // Packets starting 0xBF, 0x12 and then 0x00 give 0x0012BF, or 4799 ticks. Each step
            // keeps the bits the other one sets.
            intervalTicks_ = (intervalTicks_ & 0xFF0000u) | a | (uint32_t(b) << 8);
        } else if (n == 1) {
            intervalTicks_ = (intervalTicks_ & 0x00FFFFu) | (uint32_t(a) << 16);
        }
        if (n == 4) enterProto(Proto::Idle, t);
    }
}

// Fixes the interval for the whole scan, so a later change of speed code or interval registers
// waits for the next start. Starting during a scan begins again at index 0.
void InstrumentProtocol::startScan(uint8_t token, int64_t t) {
    scanning_ = true;
    scanToken_ = token;
    scanStartUs_ = t;
    scanIndex_ = 0;
    // The scan timer counts its ticks on the instrument's own oscillator.
    const double ppm =
        std::isnan(opt_.clockPpm) ? 0.0 : std::clamp(opt_.clockPpm, -kMaxClockPpm, kMaxClockPpm);
    // The register holds one less than the tick count: 4799 at 4800 ticks per second is 1000000
    // us, and a clock 100 ppm fast makes it 999900 us.
    scanIntervalUs_ = double(intervalTicks_ + 1) / tickRate() * 1e6 * (1.0 - ppm / 1e6);
    touch();
}

void InstrumentProtocol::command(uint8_t cmd, uint8_t data, int64_t t) {
    switch (cmd) {
        case 1:
            channel_ = data >> 4;
            break;
        case 2:
            digitalOut_ = data;
            break;
        case 8:
            dacLow_ = data;
            break;
        case 9:
            // Joins six high bits to the low byte that command 8 left in dacLow_, so command 8 has
            // to come first. Bit 7 picks the output: a low byte of 0x34, then data 0x92, sets
            // dac_[1] to 0x1234.
            dac_[(data & 0x80) ? 1 : 0] = uint16_t(((data & 0x3F) << 8) | dacLow_);
            break;
        case 128:
            reply(128, {128, opt_.digitalInput}, t);
            break;
        case 142:
            reply(142, {142, opt_.digitalInput, uint8_t(142 + opt_.digitalInput)}, t);
            break;
        case 129: {
            // The input is sampled as of the end of the conversion, and the reply may not leave
            // before then, although both are worked out now.
            int64_t done = t + conversionUs();
            std::vector<uint8_t> b{129};
            for (uint8_t x : readingBytes(channel_, done)) b.push_back(x);
            reply(129, std::move(b), done);
            break;
        }
        case 132:
            reply(132, {132}, t);
            enterProto(Proto::ModeReload, t);
            break;
        case 134:
            reply(134, {134, opt_.version}, t);
            break;
        case 135:
            reply(135, {135, 0}, t, true);
            break;
        case 137:
        case 139:
        case 140:
        case 141:
            // The echo is queued before the scan starts, so it precedes the scan's first record.
            reply(cmd, {cmd}, t);
            startScan(cmd, t);
            break;
        case 138:
            scanning_ = false;
            reply(138, {138}, t);
            break;
        default:
            break;
    }
    touch();
}

int64_t InstrumentProtocol::service(int64_t nowUs, bool lineReady) {
    int64_t wakeAt = INT64_MAX;
    // Input is worked off before the scan, so that a start or stop that has arrived takes effect
    // before records are queued. Each pass that returns true has consumed bytes or left a state,
    // so the loop ends.
    while (parseOne(nowUs, wakeAt)) {
    }
    serviceScan(nowUs, lineReady, wakeAt);
    return wakeAt;
}

// Interprets what has arrived; true when it consumed bytes or changed state,
// so the caller runs it again.
bool InstrumentProtocol::parseOne(int64_t now, int64_t& wakeAt) {
    // It is still open here whether a mode load follows the 0. At 9600 baud the wait is 30000 +
    // 4168 us from the 0.
    if (proto_ == Proto::ModeLoad && protoCount_ == 0 && in_.empty()) {
        if (now >= protoSinceUs_ + kModeStartWaitUs + gapUs()) {
            // Nothing followed the 0: it was a synchronisation byte.
            trace_->setKind(modeStartSeq_, "sync");
            answerSync(now);
            enterProto(Proto::SpeedAccepted, now);
            return true;
        }
        wakeAt = std::min(wakeAt, protoSinceUs_ + kModeStartWaitUs + gapUs() + 1);
    }
    if ((proto_ == Proto::IntervalLoad || proto_ == Proto::ModeReload) && in_.empty()) {
        if (now >= protoSinceUs_ + kRegisterWaitUs) {
            enterProto(Proto::Idle, now);
            return true;
        }
        wakeAt = std::min(wakeAt, protoSinceUs_ + kRegisterWaitUs);
    }
    if (in_.empty()) return false;
    if (in_[0].arrivalUs > now) {
        wakeAt = std::min(wakeAt, in_[0].arrivalUs);
        return false;
    }

    const int64_t gap = gapUs();
    // Counts the leading bytes, three at most, that follow one another within the gap. With a gap
    // of 4168 us, bytes at 1000, 2042 and 9000 us give a burst of two.
    size_t burst = 1;
    while (burst < 3 && burst < in_.size() &&
           in_[burst].arrivalUs - in_[burst - 1].arrivalUs <= gap && in_[burst].arrivalUs <= now)
        ++burst;
    // A burst is closed when nothing can join it: it has three bytes, the next byte came too late,
    // or the silence has outlasted the gap. The last test needs more than gap, hence the + 1 in
    // closeAt.
    bool closed = burst == 3 ||
                  (burst < in_.size() && in_[burst].arrivalUs - in_[burst - 1].arrivalUs > gap) ||
                  (burst == in_.size() && now - in_[burst - 1].arrivalUs > gap);
    int64_t closeAt =
        burst < in_.size() ? in_[burst].arrivalUs : in_[burst - 1].arrivalUs + gap + 1;

    const uint8_t b0 = in_[0].value;
    const int64_t t = in_[std::min(burst, in_.size()) - 1].arrivalUs;

    if (proto_ == Proto::ModeLoad || proto_ == Proto::ModeReload || proto_ == Proto::IntervalLoad) {
        if (!closed) {
            wakeAt = std::min(wakeAt, closeAt);
            return false;
        }
        if (burst == 3) {
            uint8_t b1 = in_[1].value, b2 = in_[2].value;
            // The third byte must be the sum of the first two modulo 256: 200 and 100 need 44.
            if (uint8_t(b0 + b1) == b2) {
                traceIn(3, proto_ == Proto::IntervalLoad ? "interval" : "mode");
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
        // A lone byte: whatever was being loaded is abandoned, and the byte
        // means what it means in the idle state.
        enterProto(Proto::Idle, t);
        return true;
    }

    if (b0 == 0) {
        if (proto_ == Proto::SpeedAccepted) {
            // Adds the entry directly instead of through traceIn(), because its seq is needed to
            // rename it if no packet follows.
            modeStartSeq_ = trace_->add(TracePacket::Dir::HostToSim, {0}, "mode-start",
                                        in_[0].arrivalUs, in_[0].arrivalUs);
            int64_t at = in_[0].arrivalUs;
            consume(1);
            enterProto(Proto::ModeLoad, at);
        } else {
            traceIn(1, "sync");
            int64_t at = in_[0].arrivalUs;
            consume(1);
            answerSync(at);
        }
        return true;
    }
    // The code after 136 may come later than the gap, so this pair is matched by its own wait
    // instead of by burst. A code above 5 is consumed without an answer.
    if (b0 == 136) {
        if (in_.size() > 1 && in_[1].arrivalUs <= now) {
            uint8_t code = in_[1].value;
            int64_t at = in_[1].arrivalUs;
            traceIn(2, code <= 5 ? "speed-code" : "bad-speed-code");
            consume(2);
            if (code <= 5) speedCodeExchange(code, at);
            return true;
        }
        if (in_.size() > 1) {
            wakeAt = std::min(wakeAt, in_[1].arrivalUs);
            return false;
        }
        int64_t limit = in_[0].arrivalUs + kSpeedCodeWaitUs + gap;
        if (now < limit) {
            wakeAt = std::min(wakeAt, limit + 1);
            return false;
        }
        // Nothing followed: an echo test of the byte 136.
    } else if (!closed) {
        wakeAt = std::min(wakeAt, closeAt);
        return false;
    }

    // For 136 the wait above has already run out with no second byte. The answer starts from now,
    // because only the silence showed that the byte was alone.
    if (burst == 1 || b0 == 136) {
        int64_t at = in_[0].arrivalUs;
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
    uint8_t b1 = in_[1].value, b2 = in_[2].value;
    const char* kind = commandKind(b0);
    // A packet with a bad sum or an unnamed command is dropped without an answer.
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

void InstrumentProtocol::serviceScan(int64_t now, bool lineReady, int64_t& wakeAt) {
    if (!scanning_) return;
    bool extra = scanToken_ == 140 || scanToken_ == 141;
    auto record = [&](int64_t at) {
        if (opt_.faults.silent) return;
        std::vector<uint8_t> b = readingBytes(channel_, at);
        // The index is raised before each record, so the first one carries 1 and the 256th carries
        // 0.
        if (extra) b.push_back(uint8_t(scanIndex_));
        int64_t notBefore = at;
        auto it = opt_.faults.replies.find(kReplyScanRecord);
        if (it != opt_.faults.replies.end()) {
            const ReplyFault& f = it->second;
            if (f.wrongFirstByte >= 0) b[0] = uint8_t(f.wrongFirstByte);
            if (f.cutAfter >= 0 && size_t(f.cutAfter) < b.size()) b.resize(size_t(f.cutAfter));
            notBefore += int64_t(f.delayMs) * 1000;
        }
        for (uint8_t x : b) txSum_ = uint8_t(txSum_ + x);
        std::string kind = "record";
        if (garbled_) {
            b = junk(b.size());
            kind += "(garbled)";
        }
        pushOut(std::move(b), notBefore, kind, true);
    };
    if (opt_.faults.floodScan) {
        // Back to back: new records as soon as the line has taken the last.
        // The interval's schedule moves along, so that once the flood ends
        // the next record comes one interval on, not after a pause as long
        // as the flood ran ahead of it.
        scanStartUs_ = now - int64_t(std::llround(double(scanIndex_) * scanIntervalUs_));
        if (!lineReady) return;
        const size_t batch = opt_.pacing ? 1 : 64;
        for (size_t i = out_.size(); i < batch; ++i) {
            ++scanIndex_;
            record(now);
        }
        return;
    }
    // Works each due time out from the start instead of adding up intervals, so rounding does not
    // build up: an interval of 208.33 us gives 208, 417 and 625. A late call catches up with one
    // record for each missed interval.
    for (;;) {
        int64_t due =
            scanStartUs_ + int64_t(std::llround(double(scanIndex_ + 1) * scanIntervalUs_));
        if (due > now) {
            wakeAt = std::min(wakeAt, due);
            break;
        }
        ++scanIndex_;
        record(due);
    }
}

LineByte InstrumentProtocol::takeByte(int64_t lineUs) {
    OutputItem& item = out_.front();
    LineByte b;
    b.value = item.bytes[item.sent];
    b.traceSeq = item.traceSeq;
    // Trace times are the line's: when the byte is on the wire.
    if (item.sent == 0) trace_->setFirstUs(item.traceSeq, lineUs);
    if (++item.sent == item.bytes.size()) {
        b.last = true;
        // A lastUs of 0 stands for a lost packet, so a byte sent at time 0 is recorded as 1.
        trace_->setLastUs(item.traceSeq, std::max<int64_t>(lineUs, 1));
        if (item.record) ++recordsSent_;
        out_.pop_front();
    }
    touch();
    return b;
}

// A reply that never reaches a host: its trace entry says so.
void InstrumentProtocol::dropFront() {
    trace_->markLost(out_.front().traceSeq);
    out_.pop_front();
    touch();
}

void InstrumentProtocol::dropDueOutputs(int64_t nowUs) {
    // Stops at the first item not yet due, even if one behind it is. Records lost here still count
    // in recordsSent_.
    while (!out_.empty() && out_.front().notBeforeUs <= nowUs) {
        if (out_.front().record) ++recordsSent_;
        dropFront();
    }
}

void InstrumentProtocol::dropAllOutputs() {
    while (!out_.empty()) dropFront();
}

void InstrumentProtocol::fillState(DeviceState* s) const {
    s->protocolState = protoName(proto_);
    s->channel = channel_;
    s->digitalOut = digitalOut_;
    s->dacCounts[0] = dac_[0];
    s->dacCounts[1] = dac_[1];
    s->modeRegHi = modeRegHi_;
    s->modeRegMid = modeRegMid_;
    s->convCycles = convCycles_;
    s->rateReload = rateReload_;
    s->divideBy = divideBy_;
    s->intervalTicks = intervalTicks_;
    s->speedCode = speedCode_;
    s->scanning = scanning_;
    s->scanToken = scanToken_;
    s->recordsSent = recordsSent_;
    s->syncAnswers = syncAnswers_;
}

bool InstrumentProtocol::takeChanged() {
    const bool c = changed_;
    changed_ = false;
    return c;
}

}  // namespace q417sim
