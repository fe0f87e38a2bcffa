// Internal state and routines shared by the library's units. Nothing here is
// exported; the public surface is q417link.h.
#pragma once

#include <cstdint>

#include "port.h"
#include "q417link.h"

namespace q417 {

// ---- registration (record.cpp) ----
extern DeviceParams* g_rec;   // registered record, or null
extern char* g_adviceBuffer;  // caller's advisory text buffer, or null
extern int32_t g_reserved;

// Field-range checks the operations apply before indexing anything.
bool comport_ok(const DeviceParams& r);
bool baudcode_ok(const DeviceParams& r);
bool wordcnt_ok(const DeviceParams& r);
bool avgcount_ok(const DeviceParams& r);
bool pollmode_ok(const DeviceParams& r);

// ---- clock (clock.cpp) ----
// Milliseconds on the monotonic clock (never jumps with wall time).
int64_t monotonic_ms();

// ---- serial link (link.cpp) ----
constexpr int kPortCount = 16;
constexpr int kCbufSize = 28;
extern const long baudTable[6];
extern PortHandle portHandles[kPortCount];
extern int curPort;
extern uint8_t cbuf[kCbufSize];
extern uint8_t rxChecksum;
extern PortStatus portStat;
extern uint32_t portErrors;
extern int32_t rxQueueSize;

// Resolves port index n (0..15) to a device path; see q417link.h.
const char* resolve_port_path(int index, char* out, unsigned long outSize);

int open_port();
void close_port();
// Refreshes portStat and the error mask; false when the port did not answer
// (portStat then keeps its last values).
// Refreshes portStat and the error mask; false when the port did not answer.
bool poll_port();
int read_byte(uint8_t* byte);
int wait_char(int32_t count, float milliseconds);
// Bytes the most recent wait_char stored in cbuf (the rest of cbuf is stale).
extern int32_t waitReceived;
int send_packet(int first, int second);
int send_byte(int value);
void delay_ms(float milliseconds);
void purge_port();

// The frame of a command packet: first, second, (first + second) mod 256.
struct Frame {
    uint8_t b[3];
};
Frame make_frame(int first, int second);

// ---- timing (timing.cpp) ----
extern double ConvPeriod;
extern float TickRate;
extern double EchoTime;
extern double WaitTime;

void set_timing();
struct IntervalBytes {
    uint8_t lo, mid, hi;
};
IntervalBytes encode_interval(double& interval);

// ---- diagnostic log (log.cpp) ----
constexpr unsigned kDbgBufSize = 1024;
extern uint8_t dbgFlags;
bool log_on();        // log flag set and file open
bool log_trace_on();  // port-trace flag as well
void log_msg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void DumpParams();
// Opening rule for a nonzero level: a file that is open is closed, then
// debug.txt is created or emptied; level 1 sets the log flag, 2 both flags,
// other levels keep the flags. The caller writes the record dump after it.
void log_open(uint8_t debugLevel);
void log_close();     // closing rule: only while the log is on
void log_shutdown();  // unload: closes the stream whatever the flags

// ---- failure report (failure.cpp) ----
// What GetLastFailure reports: the step that failed ("open", "configure",
// "sync", "speed", "mode", "calibration"), the device path (null: the path of
// the port being signed on) and the system error code (an errno value here)
// or, where the system reported none, a reason in words.
void note_failure(const char* step, const char* path, int systemError);
void note_failure_reason(const char* step, const char* path, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
void note_calibration_failure(int16_t status);
void clear_failure();  // at the start of every sign-on
// The system's text for an error code; the one place that formats one.
void format_system_error(int code, char* out, unsigned long outSize);

// ---- readings (readings.cpp) ----
constexpr int kAverageCapacity = 102;
extern int32_t ScanWords;
extern int16_t firstScan;
int16_t GetSubConversion();
// Little-endian count from a reply's data bytes (2 or 3 of them).
int32_t decode_count(const uint8_t* bytes, int wordCnt);

}  // namespace q417
