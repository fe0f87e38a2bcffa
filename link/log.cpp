// The diagnostic log: debug.txt in the caller's current directory, its two
// flags, the one buffer every message is formatted into, and the record dump.
#include <cstdarg>
#include <cstdio>

#include "link_internal.h"

namespace q417 {

namespace {
constexpr uint8_t kLogFlag = 1;
constexpr uint8_t kTraceFlag = 2;
}  // namespace

bool log_on() {
    return (state.dbgFlags & kLogFlag) != 0 && state.dbgFile != nullptr;
}
bool log_trace_on() {
    return log_on() && (state.dbgFlags & kTraceFlag) != 0;
}

void log_msg(const char* fmt, ...) {
    if (!log_on()) return;
    char* buf = state.dbgBuf;
    va_list args;
    va_start(args, fmt);
    const int n = std::vsnprintf(buf, kDbgBufSize, fmt, args);
    va_end(args);
    if (n <= 0) return;
    // A message longer than the buffer is cut at the buffer's end.
    const size_t len =
        static_cast<size_t>(n) < kDbgBufSize ? static_cast<size_t>(n) : kDbgBufSize - 1;
    std::fwrite(buf, 1, len, state.dbgFile);
}

void DumpParams() {
    if (!log_on() || state.rec == nullptr) return;
    const DeviceParams& r = *state.rec;
    log_msg("entering SignOn\n");
    log_msg(
        "\nmodeRegHi: %d\nmodeRegMid: %d\nmodeRegLo: %d\npollChan: %d\nsubSample: %d\ndivideBy: "
        "%d\ndacEnable: %d\ncomPort: %d\nscanInterval: %lf\nnumChannels: %d\ntScan: %d\nscanChan: "
        "%d\nlastDigInp: %d\nversion: %d\ndac1volts: %f\ndac2volts: %f\n\n",
        r.modeRegHi, r.modeRegMid, r.modeRegLo, r.pollChan, r.subSample, r.divideBy, r.dacEnable,
        r.comPort, r.scanInterval, r.numChannels, r.tScan, r.scanChan, r.lastDigInp, r.version,
        static_cast<double>(r.dac1volts), static_cast<double>(r.dac2volts));
}

void log_open(uint8_t debugLevel) {
    if (debugLevel == 0) return;
    if (state.dbgFile != nullptr) {
        std::fclose(state.dbgFile);
        state.dbgFile = nullptr;
    }
    state.dbgFile = create_log_file("debug.txt");
    if (state.dbgFile == nullptr) {
        state.dbgFlags = 0;
        return;
    }
    if (debugLevel == 1) state.dbgFlags = kLogFlag;
    if (debugLevel == 2) state.dbgFlags = kLogFlag | kTraceFlag;
}

void log_close() {
    if (!log_on()) return;
    std::fclose(state.dbgFile);
    state.dbgFile = nullptr;
    state.dbgFlags = 0;
}

void log_shutdown() {
    // At unload the stream is released even when the flags are off (a level
    // that opened the file without setting them), so nothing is left open.
    if (state.dbgFile != nullptr) std::fclose(state.dbgFile);
    state.dbgFile = nullptr;
    state.dbgFlags = 0;
}

}  // namespace q417
