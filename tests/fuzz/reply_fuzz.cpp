// Fuzz target: the library's exported operations against whatever bytes the
// line delivers. The library's protocol units run over the memory backend
// (tests/support/port_memory.h) on a virtual clock, so every deadline passes
// at once. The input is a script:
//
//   record set-up   the fields of the registered record, mostly usual
//                   values, sometimes raw ones
//   steps           an operation to run next (with its arguments), or a
//                   change of the line or of the record between calls (also
//                   how the adapter delivers, line errors, lost bytes)
//   replies         each write the library makes takes the next directive:
//                   silence, an echo, literal bytes, an instrument-like
//                   answer, garbage, a late answer, a hang-up or a stall
//
// After every operation the target checks that the status is one the
// operation documents, that nothing outside the record's fields that the
// operation may write changed (guard bytes around the record and the advice
// buffer), that the advice buffer holds its text or nothing new, that the
// operation ended within the time limit q417link.h documents for it, and
// the backend aborts any loop that polls without the clock moving.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "adapter_model.h"
#include "fuzz_input.h"
#include "link_internal.h"
#include "port_memory.h"
#include "q417link.h"
#include "record_fields.h"

namespace {

using q417fuzz::FuzzInput;
namespace memport = q417::memport;

constexpr int64_t kCharUs = 1042;  // one character at 9600 baud
constexpr size_t kGuard = 64;
constexpr uint8_t kGuardByte = 0xA5;
constexpr size_t kAdviceSize = 28;
constexpr char kAdvice[] = "Consider lowering BAUD rate";

[[noreturn]] void fail(const char* what, const char* op, long long value) {
    std::fprintf(stderr, "reply_fuzz: %s after %s (%lld)\n", what, op, value);
    std::abort();
}

// ---- the record's fields, for telling which ones an operation changed ----

using Field = q417test::RecordField;
constexpr const auto& kFields = q417test::kRecordFields;
constexpr size_t kFieldCount = q417test::kRecordFieldCount;

using FieldSet = uint64_t;

FieldSet fields(std::initializer_list<const char*> names) {
    FieldSet set = 0;
    for (const char* n : names) {
        bool found = false;
        for (size_t i = 0; i < kFieldCount; ++i) {
            if (std::strcmp(kFields[i].name, n) == 0) {
                set |= FieldSet{1} << i;
                found = true;
            }
        }
        if (!found) fail("unknown field name", n, 0);
    }
    return set;
}

// What each operation may write into the record.
struct WriteSets {
    FieldSet none = 0;
    FieldSet calibration =
        fields({"offsetCount", "gain", "rangeBits", "lastCount", "millivolts", "ChanChgFlg"});
    FieldSet signOn =
        calibration | fields({"syncTries", "scanInterval", "intervalLo", "intervalMid",
                              "intervalHi", "subSample", "rateReload", "convRate"});
    FieldSet voltage = fields({"lastCount", "millivolts", "ChanChgFlg"});
    FieldSet oneScan = fields({"lastCount"});
    FieldSet gconv = fields({"millivolts"});
    FieldSet clear = fields({"ChanChgFlg"});
    FieldSet numScans = fields({"scanStatus"});
    FieldSet checkScanTime = fields({"scanInterval"});
    FieldSet digIn = fields({"lastDigInp"});
    FieldSet version = fields({"version"});
    FieldSet adMode = fields({"modeRegMid", "subSample", "rateReload", "convRate"});
    FieldSet echo = fields({"echoCount"});
};

const WriteSets& writeSets() {
    static const WriteSets sets;
    return sets;
}

// ---- the memory the library may touch, between guard bytes ----

struct Guarded {
    uint8_t* block;
    size_t size;
    uint8_t* inner() const { return block + kGuard; }
    explicit Guarded(size_t n)
        : block(static_cast<uint8_t*>(std::malloc(n + 2 * kGuard))), size(n) {
        std::memset(block, kGuardByte, n + 2 * kGuard);
    }
    ~Guarded() { std::free(block); }
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;
    bool intact() const {
        for (size_t i = 0; i < kGuard; ++i) {
            if (block[i] != kGuardByte || block[kGuard + size + i] != kGuardByte) return false;
        }
        return true;
    }
};

// ---- the library's state between inputs ----

// Puts the library and the device back as they were at load, so that each
// input runs the same way whatever ran before it in this process.
void resetLibrary() {
    memport::fresh_library();
}

// ---- the line ----

// Q417_FUZZ_TRACE=1 prints each step with its status and virtual time.
bool tracing() {
    static const bool on = std::getenv("Q417_FUZZ_TRACE") != nullptr;
    return on;
}

class Line {
  public:
    Line(FuzzInput& in, DeviceParams& rec) : in_(in), rec_(rec) {}

    // One directive per write the library makes.
    void onWrite(const uint8_t* data, size_t n) {
        const bool afterSpeedToken = lastWasSpeedToken_;
        lastWasSpeedToken_ = n == 1 && data[0] == 136;
        if (in_.done()) return;  // the script is over: silence
        const uint8_t d = in_.byte();
        if (tracing()) {
            std::fprintf(stderr, "%10.3f ms    wrote", memport::now_us() / 1000.0);
            for (size_t i = 0; i < n; ++i) std::fprintf(stderr, " %02X", data[i]);
            std::fprintf(stderr, ", directive %d\n", d & 7);
        }
        const int64_t delayUs = int64_t{d >> 3} * 1000;
        switch (d & 7) {
            case 0:  // silence
                break;
            case 1: {  // the first byte echoed, then some literal bytes
                std::vector<uint8_t> reply{data[0]};
                const auto more = in_.bytes(in_.byte() % 8);
                reply.insert(reply.end(), more.begin(), more.end());
                memport::feed_after(delayUs, reply, kCharUs);
                break;
            }
            case 2:  // literal bytes
                memport::feed_after(delayUs, in_.bytes(in_.byte() % 32), kCharUs);
                break;
            case 3:  // what an instrument would answer
                answer(data, n, delayUs, afterSpeedToken);
                break;
            case 4:  // the adapter vanishes
                memport::hang_up_at(memport::now_us() + delayUs);
                break;
            case 5:  // the transmitter stalls for the rest of this operation
                memport::stall_writes(true);
                break;
            case 6: {  // line noise, spread out
                const auto noise = in_.bytes(in_.byte() % 16);
                memport::feed_after(delayUs, noise, int64_t{in_.byte()} * 100 + kCharUs);
                break;
            }
            case 7:  // the instrument's answer, but late
                answer(data, n, delayUs * 64 + 100000, afterSpeedToken);
                break;
        }
    }

  private:
    // A small model of the instrument's replies to one write: enough to get
    // through sign-on, readings and scans, with the values from the input.
    void answer(const uint8_t* data, size_t n, int64_t delayUs, bool speedCode) {
        std::vector<uint8_t> reply;
        const int words = rec_.wordCnt == 2 ? 2 : 3;
        if (n == 1) {
            if (speedCode) {
                reply = {data[0]};
            } else if (data[0] == 0) {
                reply = {3};
            } else if (data[0] != 136) {
                reply = {data[0]};  // speed code or echo test
            }
        } else if (n == 3) {
            const uint8_t a = data[0];
            switch (a) {
                case 129:
                    reply = {129};
                    for (int i = 0; i < words; ++i) reply.push_back(in_.byte());
                    break;
                case 128:
                    reply = {128, in_.byte()};
                    break;
                case 142: {
                    const uint8_t x = in_.byte();
                    reply = {142, x, static_cast<uint8_t>(142 + x)};
                    break;
                }
                case 134:
                    reply = {134, in_.byte()};
                    break;
                case 135:
                    reply = {135, in_.byte()};
                    break;
                case 132:
                case 138:
                    reply = {a};
                    break;
                case 137:
                case 139:
                case 140:
                case 141: {
                    // The echo, then a stream of records on the scan interval.
                    memport::feed_after(delayUs, {a});
                    const int recordBytes = words + ((a == 140 || a == 141) ? 1 : 0);
                    const int records = in_.byte() % 64;
                    const int64_t intervalUs = (int64_t{in_.byte()} + 1) * 1000;
                    for (int r = 0; r < records; ++r) {
                        memport::feed_after(delayUs + (r + 1) * intervalUs,
                                            in_.bytes(static_cast<size_t>(recordBytes)), kCharUs);
                    }
                    return;
                }
                case 0:
                    if (data[1] == 0) {  // the last mode-load packet: the mode echo
                        reply = {static_cast<uint8_t>(rec_.modeRegHi),
                                 static_cast<uint8_t>(rec_.modeRegMid),
                                 static_cast<uint8_t>(rec_.convCycles)};
                    }
                    break;
                default:
                    break;
            }
        }
        if (!reply.empty()) memport::feed_after(delayUs, reply, kCharUs);
    }

    FuzzInput& in_;
    DeviceParams& rec_;
    bool lastWasSpeedToken_ = false;
};

// ---- the operations ----

enum Op {
    kSignOn,
    kGetConversion,
    kGetVoltage,
    kGetOneScan,
    kGconv,
    kClearVoltageArray,
    kSysCal,
    kOffsetCal,
    kFullScaleCal,
    kStartScanning,
    kStopScanning,
    kGetNumScansInBuffer,
    kCheckScanTime,
    kSetChanCode,
    kSetDigOut,
    kGetDigIn,
    kChangeAnalogOutput,
    kGetVer,
    kGetCheckSum,
    kSendADMode,
    kEchoTest,
    kCloseDevice,
    kRemFromBuffer,
    kSetPtrs,
    kLineEvent,
    kRecordChange,
    kOpCount
};

const char* const kOpNames[kOpCount] = {
    "SignOn",
    "GetConversion",
    "GetVoltage",
    "GetOneScan",
    "Gconv",
    "ClearVoltageArray",
    "SysCal",
    "OffsetCal",
    "FullScaleCal",
    "StartScanning",
    "StopScanning",
    "GetNumScansInBuffer",
    "CheckScanTime",
    "SetChanCode",
    "SetDigOut",
    "GetDigIn",
    "ChangeAnalogOutput",
    "GetVer",
    "GetCheckSum",
    "SendADMode",
    "EchoTest",
    "CloseDevice",
    "RemFromBuffer",
    "SetPtrs",
    "line event",
    "record change",
};

bool oneOf(long long v, std::initializer_list<int> allowed) {
    for (int a : allowed) {
        if (v == a) return true;
    }
    return false;
}

void setUpRecord(FuzzInput& in, DeviceParams& r) {
    r = DeviceParams{};
    r.comPort = in.pick<int16_t>({0, 0, 0, 1});
    r.baudCode = in.pick<int16_t>({0, 1, 2, 3, 4, 5});
    r.subSample = in.pick<int16_t>({160, 128, 255, 200});
    r.convCycles = in.pick<int16_t>({2, 1, 3, 10});
    r.wordCnt = in.pick<int16_t>({3, 2});
    r.avgCount = in.pick<int32_t>({1, 2, 4, 16, 102});
    r.pollMode = in.pick<int16_t>({1, 0});
    r.pollChan = in.pick<int16_t>({0, 1, 6, 7});
    r.scanChan = in.pick<int16_t>({0, 1, 6, 7});
    r.inQueueSize = in.pick<int32_t>({32767, 4096, 64, 11});
    r.modeRegHi = in.pick<int16_t>({0, 0x21, 1});
    r.modeRegMid = in.pick<int16_t>({128, 0});
    r.modeRegLo = 2;
    r.adModeMid = in.pick<int16_t>({128, 130});
    r.divideBy = in.pick<int16_t>({0, 1});
    r.rateReload = in.pick<int32_t>({96, 0});
    r.digOut = in.pick<int32_t>({256, 0, 0xA5});
    r.dac1volts = in.pick<float>({0.0f, 1.0f, 2.5f, 5.0f, 5.1f, -1.0f});
    r.dac2volts = in.pick<float>({0.0f, 1.0f, 2.5f, 5.0f});
    r.gain = in.pick<double>({1.0, 0.0005960464477539062});
    r.offsetCount = in.pick<int32_t>({0, 100, 1000});
    r.scanInterval = in.pick<double>({1.0, 1.0 / 60, 0.25, 13.65});
    r.ChanChgFlg = in.pick<int16_t>({1, 0});
    r.echoCount = in.pick<int32_t>({0, 2147483647});
}

// The time limit q417link.h documents for each operation, in ms, from the
// record as the call found it and the larger of EchoTime and WaitTime before
// and after it. Every send is counted at its 3000 ms (a port that takes
// nothing), also where the table leaves a send out (the channel packets of a
// calibration, the packets of the commands that await nothing); each wait
// gets a millisecond for its rounding.
struct Timing {
    double echo = 0, wait = 0;
};

double capped(double v, double cap) {
    if (!(v > 0)) return 0.0;  // NaN and less: no time
    return v < cap ? v : cap;  // infinity too: the library caps every wait
}

int64_t documentedLimitMs(int op, const DeviceParams& r, const Timing& t, int32_t digInToken);

class Session {
  public:
    Session(FuzzInput& in)
        : in_(in), record_(sizeof(DeviceParams)), advice_(kAdviceSize), line_(in, rec()) {}

    DeviceParams& rec() { return *reinterpret_cast<DeviceParams*>(record_.inner()); }
    char* advice() { return reinterpret_cast<char*>(advice_.inner()); }

    void run() {
        resetLibrary();
        setUpRecord(in_, rec());
        std::memset(advice(), 0, kAdviceSize);
        withAdvice_ = (in_.byte() & 1) != 0;
        memport::set_busy_limit(200000);
        memport::on_write([this](const uint8_t* data, size_t n) { line_.onWrite(data, n); });
        if (SetPtrs(&rec(), 0, withAdvice_ ? advice() : nullptr) != 1)
            fail("SetPtrs refused", "set-up", 0);
        for (int step = 0; step < 64 && !in_.done(); ++step) runStep();
        memport::on_write(nullptr);
        memport::unload();
    }

  private:
    void runStep() {
        const int op = in_.byte() % kOpCount;
        const WriteSets& w = writeSets();
        uint8_t before[sizeof(DeviceParams)];
        std::memcpy(before, &rec(), sizeof before);
        uint8_t adviceBefore[kAdviceSize];
        std::memcpy(adviceBefore, advice(), kAdviceSize);
        const int64_t startUs = memport::now_us();
        const uint64_t startCalls = memport::stats().calls;
        const Timing timingBefore{q417::state.EchoTime, q417::state.WaitTime};
        int32_t digInToken = 0;
        memport::stall_writes(false);

        long long status = 0;
        bool ok = true;
        FieldSet mayWrite = w.none;
        switch (op) {
            case kSignOn: {
                const int16_t mode = (in_.byte() & 1) ? 1 : 0;
                const uint8_t level = in_.byte() % 4;
                status = SignOn(mode, level);
                ok = oneOf(status, {0, 1, 2, 4});
                mayWrite = w.signOn;
                break;
            }
            case kGetConversion:
                status = GetConversion();
                ok = oneOf(status, {0, 1});
                mayWrite = w.voltage;
                break;
            case kGetVoltage:
                status = GetVoltage();
                ok = oneOf(status, {0, 1, 2, -1});
                mayWrite = w.voltage;
                break;
            case kGetOneScan:
                status = GetOneScan();
                ok = oneOf(status, {0, 1, 2, -1});
                mayWrite = w.oneScan;
                break;
            case kGconv:
                Gconv();
                mayWrite = w.gconv;
                break;
            case kClearVoltageArray:
                status = ClearVoltageArray();
                ok = oneOf(status, {0, 1});
                mayWrite = w.clear;
                break;
            case kSysCal:
                status = SysCal();
                ok = oneOf(status, {0, 1, 2, 4});
                mayWrite = w.calibration;
                break;
            case kOffsetCal:
                status = OffsetCal();
                ok = oneOf(status, {0, 1});
                mayWrite = w.calibration;
                break;
            case kFullScaleCal:
                status = FullScaleCal();
                ok = oneOf(status, {0, 1, 2, 4});
                mayWrite = w.calibration;
                break;
            case kStartScanning: {
                const int32_t token = in_.pick<int32_t>({139, 137, 140, 141, 138});
                const int32_t data = in_.byte();
                status = StartScanning(token, data);
                ok = oneOf(status, {0, 1, 2});
                break;
            }
            case kStopScanning:
                status = StopScanning();
                ok = oneOf(status, {0, 1});
                break;
            case kGetNumScansInBuffer: {
                const int32_t n = GetNumScansInBuffer();
                status = n;
                const auto divisor = static_cast<uint8_t>(rec().wordCnt & 0xFF);
                // What the port reported at the call's status request (the
                // clock moves on with each call after it), and the bytes the
                // scan reader took from the port, which still wait for the host.
                const size_t queued =
                    q417::state.portStat.cbInQue + static_cast<size_t>(q417::scan_bytes_held());
                ok = n == -1 ||
                     (n >= 0 && divisor != 0 && static_cast<size_t>(n) == queued / divisor);
                mayWrite = w.numScans;
                break;
            }
            case kCheckScanTime: {
                double requested = in_.pick<double>({1.0, 1.0 / 60, 0.01, 14.0, 13.653125});
                double maxOut = -1.0, minOut = -1.0;
                status = CheckScanTime(&requested, &maxOut, &minOut);
                ok = oneOf(status, {0, 1});
                mayWrite = w.checkScanTime;
                break;
            }
            case kSetChanCode:
                status = SetChanCode();
                ok = oneOf(status, {0, 1});
                break;
            case kSetDigOut:
                status = SetDigOut();
                ok = oneOf(status, {0, 1});
                break;
            case kGetDigIn:
                digInToken = in_.pick<int32_t>({128, 142, 129});
                status = GetDigIn(digInToken);
                ok = oneOf(status, {0, 1, 2, 3, 4});
                mayWrite = w.digIn;
                break;
            case kChangeAnalogOutput:
                status = ChangeAnalogOutput(in_.pick<int16_t>({1, 2, 3}));
                ok = oneOf(status, {0, 1});
                break;
            case kGetVer:
                status = GetVer();
                ok = oneOf(status, {0, 1, 2, 3});
                mayWrite = w.version;
                break;
            case kGetCheckSum:
                status = GetCheckSum();
                ok = oneOf(status, {0, 1, 2, 3});
                break;
            case kSendADMode:
                status = SendADMode();
                ok = oneOf(status, {0, 1, 2, 3, 4});
                mayWrite = w.adMode;
                break;
            case kEchoTest:
                status = EchoTest();
                ok = oneOf(status, {0, 1, 2});
                mayWrite = w.echo;
                break;
            case kCloseDevice:
                CloseDevice();
                break;
            case kRemFromBuffer:
                RemFromBuffer(in_.raw<int32_t>());
                break;
            case kSetPtrs:
                withAdvice_ = (in_.byte() & 1) != 0;
                status = SetPtrs(&rec(), in_.raw<int32_t>(), withAdvice_ ? advice() : nullptr);
                ok = status == 1;
                break;
            case kLineEvent:
                lineEvent();
                break;
            case kRecordChange:
                recordChange();
                return;  // the caller's own change: nothing to compare
        }
        const char* name = kOpNames[op];
        if (tracing()) {
            std::fprintf(stderr, "%10.3f ms  %-20s %lld\n", memport::now_us() / 1000.0, name,
                         status);
        }
        if (!ok) fail("undocumented status", name, status);
        if (!record_.intact()) fail("write outside the record", name, status);
        if (!advice_.intact()) fail("write outside the advice buffer", name, status);
        if (std::memcmp(adviceBefore, advice(), kAdviceSize) != 0 &&
            std::memcmp(advice(), kAdvice, sizeof kAdvice) != 0) {
            fail("advice buffer holds something else than its text", name, status);
        }
        if (!withAdvice_ && std::memcmp(adviceBefore, advice(), kAdviceSize) != 0) {
            fail("advice written though none is registered", name, status);
        }
        for (size_t i = 0; i < kFieldCount; ++i) {
            if ((mayWrite >> i) & 1) continue;
            const Field& f = kFields[i];
            if (std::memcmp(before + f.offset, reinterpret_cast<uint8_t*>(&rec()) + f.offset,
                            f.size) != 0) {
                std::fprintf(stderr, "reply_fuzz: field %s changed\n", f.name);
                fail("a field the operation does not write changed", name, status);
            }
        }
        // The time the backend calls themselves took is the test's, not a wait.
        const int64_t tookUs =
            memport::now_us() - startUs -
            static_cast<int64_t>(memport::stats().calls - startCalls) * callCostUs_;
        const Timing timing{std::max(timingBefore.echo, q417::state.EchoTime),
                            std::max(timingBefore.wait, q417::state.WaitTime)};
        DeviceParams found;
        std::memcpy(&found, before, sizeof found);
        const int64_t limitMs = documentedLimitMs(op, found, timing, digInToken);
        // A line event is the test's own time passing.
        if (op != kLineEvent && tookUs > limitMs * 1000) {
            std::fprintf(stderr, "reply_fuzz: took %.3f ms, documented limit %lld ms\n",
                         tookUs / 1000.0, static_cast<long long>(limitMs));
            fail("operation outlasted its documented time limit", name, status);
        }
        if (memport::log_text().find('\0') != std::string::npos) {
            fail("a zero byte in the log", name, status);
        }
    }

    // Something happens on the line between two calls.
    void lineEvent() {
        const uint8_t e = in_.byte();
        // These bytes once repeated the events below (modulo 12) and no saved
        // input used them, so every saved input still runs as it did.
        if (e >= kAdapterEventFirst && e <= kAdapterEventLast) {
            adapterEvent(e - kAdapterEventFirst);
            return;
        }
        switch (e % 12) {
            case 0:  // bytes arrive now
                memport::feed(in_.bytes(in_.byte() % 32));
                break;
            case 1:  // bytes arrive later, spaced out
                memport::feed_after(int64_t{in_.byte()} * 1000, in_.bytes(in_.byte() % 32),
                                    kCharUs);
                break;
            case 2:
                memport::hang_up();
                break;
            case 3:
                memport::replug();
                break;
            case 4:  // time passes
                memport::advance_us(int64_t{in_.raw<uint16_t>()} * 1000);
                break;
            case 5:  // a flood: more than the receive queue holds
                memport::feed(std::vector<uint8_t>(5000, in_.byte()));
                break;
            case 6:  // the receive queue the next opened port reports
                memport::set_rx_queue_size(in_.pick<uint32_t>({4096, 64, 16, 10, 0}));
                break;
            case 7:  // writes move in pieces from now on
                memport::set_write_chunk(in_.byte() % 3);
                break;
            case 8:  // the log file cannot be created (or can again)
                memport::refuse_log_file((in_.byte() & 1) != 0);
                break;
            case 9:  // the port refuses its line settings (or takes them again)
                memport::refuse_line_settings((in_.byte() & 1) != 0);
                break;
            case 10: {  // a peer that streams: at the line's pace, or a flood
                // (20 us apart outruns the library once calls take 20 us or more)
                const int64_t spacingUs = in_.pick<int64_t>({kCharUs, 20, 250, 100});
                const uint64_t count = uint64_t{in_.raw<uint16_t>()} * 4;
                memport::stream(memport::now_us(), std::max<int64_t>(spacingUs, 20), count,
                                in_.bytes(1 + in_.byte() % 4));
                break;
            }
            case 11:  // backend calls take time (a flood can then outlast a drain);
                      // a coarse cost keeps such runs short
                callCostUs_ = in_.pick<int64_t>({0, 20, 50});
                if (callCostUs_ < 0 || callCostUs_ > 1000) callCostUs_ = 1000;
                memport::set_call_cost_us(callCostUs_);
                break;
        }
    }

    static constexpr uint8_t kAdapterEventFirst = 236;
    static constexpr uint8_t kAdapterEventLast = 243;

    // How the adapter hands bytes on from now, and what the receiver makes of
    // the line: bytes with line errors, bytes lost. Times are from now, in
    // steps of 10 us, so they fall anywhere inside a reply.
    void adapterEvent(int event) {
        switch (event % 4) {
            case 0: {
                const uint8_t rule = in_.byte();
                size_t packet = in_.pick<uint16_t>({62, 64, 1, 3, 8, 512});
                packet = std::clamp<size_t>(packet, 1, 4096);
                q417sim::Delivery d;
                if (rule % 3 == 1) d = q417sim::Delivery::latencyTimer(1 + rule / 3 % 32, packet);
                if (rule % 3 == 2) d = q417sim::Delivery::idleFlush(1 + rule / 3 % 16, packet);
                d.phaseUs = int64_t{in_.byte()} * d.timerUs / 256;
                d.jitterUs = std::clamp<int64_t>(in_.pick<int64_t>({0, 0, 500, 3000}), 0, 20000);
                d.jitterSeed = uint64_t{in_.byte()} + 1;
                if (tracing()) {
                    std::fprintf(
                        stderr, "%10.3f ms    delivery %s, phase %lld us, jitter %lld us\n",
                        memport::now_us() / 1000.0, d.describe().c_str(),
                        static_cast<long long>(d.phaseUs), static_cast<long long>(d.jitterUs));
                }
                memport::set_delivery(d);
                break;
            }
            case 1: {
                const int64_t atUs = memport::now_us() + int64_t{in_.raw<uint16_t>()} * 10;
                const uint8_t value = in_.byte();
                const auto kind = static_cast<memport::LineError>(in_.byte() % 3);
                memport::feed_line_error_at(atUs, value, kind);
                break;
            }
            case 2: {
                const int64_t atUs = memport::now_us() + int64_t{in_.raw<uint16_t>()} * 10;
                memport::lose_at(atUs, 1 + in_.byte() % 16);
                break;
            }
            case 3:
                memport::mark_line_errors((in_.byte() & 1) != 0);
                break;
        }
    }

    // The caller changes a field between calls, as the API allows.
    void recordChange() {
        DeviceParams& r = rec();
        switch (in_.byte() % 8) {
            case 0:
                r.pollMode = in_.pick<int16_t>({0, 1, 2});
                break;
            case 1:
                r.wordCnt = in_.pick<int16_t>({2, 3, 4, 0});
                break;
            case 2:
                r.avgCount = in_.pick<int32_t>({1, 4, 102, 103, 0});
                break;
            case 3:
                r.ChanChgFlg = 1;
                break;
            case 4:
                r.scanInterval = in_.pick<double>({1.0, 1.0 / 60, 0.0, -1.0, 1e300});
                break;
            case 5:
                r.inQueueSize = in_.pick<int32_t>({32767, 11, 0, -1});
                break;
            case 6:
                r.comPort = in_.pick<int16_t>({0, 1, 15, 16, -1});
                break;
            case 7:
                r.baudCode = in_.pick<int16_t>({0, 5, 6, -1});
                break;
        }
    }

    FuzzInput& in_;
    Guarded record_;
    Guarded advice_;
    Line line_;
    bool withAdvice_ = false;
    int64_t callCostUs_ = 0;
};

int64_t documentedLimitMs(int op, const DeviceParams& r, const Timing& t, int32_t digInToken) {
    constexpr double send = 3000.0, drop = 250.0, slack = 1.0;
    const double E = capped(t.echo, 2.0e9);
    const double W = capped(t.wait, 2.0e9);
    // A request whose reply did not come in time is fenced off: a send and
    // up to E for the fence byte's echo.
    const double fence = send + E + slack;
    const double polled =
        drop + send + capped(1.5 * W * (r.wordCnt + 1), 2.0e9) + fence + drop + slack;
    const double scan = capped(r.scanInterval * 1000.0 + 1000.0, 2.0e9) + slack;
    const double restart = r.ChanChgFlg != 0 ? 1.0 : 0.0;
    const double n = r.avgCount >= 1 && r.avgCount <= 102 ? r.avgCount : 0;
    const double reading = r.pollMode == 0 ? scan : polled;
    const double calibrationSums = (n + 1.0 + restart) * polled + (n + 1.0) * polled;
    const double sysCal = 3.0 * send + 2.0 * 200.0 + calibrationSums + 2.0 * slack;
    double limit = 0;
    switch (op) {
        case kSignOn: {
            const double attempt =
                200 + 3300 + 10 * 300 + 200 + 250 + 500 + (10 + 2 + 2) * send + 7.0 * slack;
            const double modeLoad = drop + 100 + 3 * E + 10 * send + 2.0 * slack;
            limit = 4 * attempt + modeLoad + sysCal;
            break;
        }
        case kGetConversion:
        case kGetVoltage:
            limit = (1.0 + restart) * reading;
            break;
        case kGetOneScan:
            limit = scan;
            break;
        case kSysCal:
            limit = sysCal;
            break;
        case kOffsetCal:
            limit = (n + 1.0 + restart) * polled;
            break;
        case kFullScaleCal:
            limit = (n + 1.0 + restart) * polled;
            break;
        case kStartScanning:
            limit = send + E + slack + scan;
            break;
        case kStopScanning:
            limit = send + 1.5 * W + slack + 3000;
            break;
        case kGetDigIn:
            limit = drop + send + (digInToken == 142 ? 3 : 2) * E + fence + drop + slack;
            break;
        case kGetVer:
            limit = drop + send + 3 * E + fence + drop + 2 * slack;
            break;
        case kGetCheckSum:
            limit = drop + send + 2 * E + fence + drop + slack;
            break;
        case kEchoTest:
            limit = drop + send + E + fence + drop + slack;
            break;
        case kSendADMode:
            limit = drop + 3 * send + 2 * E + 3000 + 3 * E + fence + drop + 3 * slack;
            break;
        case kCloseDevice:
            limit = 2 * send + 200 + slack;
            break;
        case kSetChanCode:
        case kSetDigOut:
            limit = send;
            break;
        case kChangeAnalogOutput:
            limit = 2 * send;
            break;
        default:  // no waits at all
            limit = 0;
            break;
    }
    return static_cast<int64_t>(limit);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    Session session(in);
    session.run();
    return 0;
}
