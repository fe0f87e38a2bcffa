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
#include "reply_fuzz.h"

#include <algorithm>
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

namespace q417fuzz::reply {

void fail(const char* what, const char* op, long long value) {
    std::fprintf(stderr, "reply_fuzz: %s after %s (%lld)\n", what, op, value);
    std::abort();
}

namespace {

constexpr size_t kGuard = 64;
constexpr uint8_t kGuardByte = 0xA5;
constexpr size_t kAdviceSize = 28;
constexpr char kAdvice[] = "Consider lowering BAUD rate";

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

}  // namespace

}  // namespace q417fuzz::reply

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    q417fuzz::FuzzInput in(data, size);
    q417fuzz::reply::Session session(in);
    session.run();
    return 0;
}
