#include <cstdarg>
#include <cstdio>

#include "link_internal.h"

namespace q417 {

uint8_t dbgFlags = 0;

namespace {
FILE* dbgFile = nullptr;
char dbgBuf[kDbgBufSize];
constexpr uint8_t kLogFlag = 1;
constexpr uint8_t kTraceFlag = 2;
}  // namespace

bool log_on() {
    return (dbgFlags & kLogFlag) != 0 && dbgFile != nullptr;
}
bool log_trace_on() {
    return log_on() && (dbgFlags & kTraceFlag) != 0;
}

void log_msg(const char* fmt, ...) {
    if (!log_on()) return;
    va_list args;
    va_start(args, fmt);
    const int n = std::vsnprintf(dbgBuf, sizeof dbgBuf, fmt, args);
    va_end(args);
    if (n <= 0) return;
    // A message longer than the buffer is cut at the buffer's end.
    const size_t len =
        static_cast<size_t>(n) < sizeof dbgBuf ? static_cast<size_t>(n) : sizeof dbgBuf - 1;
    std::fwrite(dbgBuf, 1, len, dbgFile);
}

void DumpParams() {
    if (!log_on() || g_rec == nullptr) return;
    const DeviceParams& r = *g_rec;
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
    if (dbgFile != nullptr) {
        std::fclose(dbgFile);
        dbgFile = nullptr;
    }
    dbgFile = create_log_file("debug.txt");
    if (dbgFile == nullptr) {
        dbgFlags = 0;
        return;
    }
    if (debugLevel == 1) dbgFlags = kLogFlag;
    if (debugLevel == 2) dbgFlags = kLogFlag | kTraceFlag;
}

void log_close() {
    if (!log_on()) return;
    std::fclose(dbgFile);
    dbgFile = nullptr;
    dbgFlags = 0;
}

void log_shutdown() {
    // At unload the stream is released even when the flags are off (a level
    // that opened the file without setting them), so nothing is left open.
    if (dbgFile != nullptr) std::fclose(dbgFile);
    dbgFile = nullptr;
    dbgFlags = 0;
}

}  // namespace q417
