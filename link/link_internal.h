// The routines the library's units share. Nothing here is exported; the
// public surface is q417link.h, the state is link_state.h, the wire format
// protocol.h and the operating system port.h.
#pragma once

#include <cstdint>

#include "deadline.h"
#include "link_state.h"
#include "port.h"
#include "protocol.h"
#include "q417link.h"

namespace q417 {

// ---- registration (record.cpp) ----

// Field-range checks the operations apply before indexing anything.
bool comport_ok(const DeviceParams& r);
bool baudcode_ok(const DeviceParams& r);
bool wordcnt_ok(const DeviceParams& r);
bool avgcount_ok(const DeviceParams& r);
bool pollmode_ok(const DeviceParams& r);
// The fields a calibration's readings are taken and summed by.
bool calibration_fields_ok(const DeviceParams& r);

// ---- serial link (link.cpp) ----
extern const long baudTable[6];

// Resolves port index n (0..15) to a device path; see q417link.h. False
// (with *err set where the system has a code) when there is none or it does
// not fit in outSize.
bool resolve_port_path(int index, char* out, unsigned long outSize, int* err);

int open_port();
void close_port();
// Refreshes portStat and the error mask; false when the port did not answer
// (portStat then keeps its last values).
bool poll_port();
int read_byte(uint8_t* byte);
int wait_char(int32_t count, float milliseconds);
int send_packet(int first, int second);
int send_byte(int value);
void delay_ms(float milliseconds);
void purge_port();
// True once the current port has reported that it is gone.
bool current_port_gone();
// The mark of the byte at `index` (counted as LinkState::bytesRead counts):
// when it was first seen in the receive queue (now for one not seen yet),
// and the latest time it was known not to have come yet.
LinkState::ArrivalMark arrival_of(uint64_t index);
// Forgets every arrival time: the queue has been emptied or is a new one.
void forget_arrivals();
// Sleeps until the current port has a byte for us, has gone, or the
// deadline passes.
void wait_readable(const Deadline& deadline);
// Waits until the transmit queue of the current port is empty; false when
// the port stops answering or the queue has not drained by the deadline.
bool wait_tx_empty(const Deadline& deadline);

// Reads and drops what arrives until the line has been silent for quietMs
// (0: until the receive queue is found empty), for at most limitMs. The
// bytes count in rxChecksum like any others. False when the limit ran out
// or the port failed.
bool drain_input(int quietMs, int limitMs);
// The longest any of the drains below may take against a line that never
// falls silent.
constexpr int kDiscardLimitMs = 250;
// Before a request in polled mode: whatever waits in the receive queue
// belongs to no request of ours (a late reply, noise) and is dropped, so it
// cannot pass for the answer.
void discard_stale_input();
// After a wrong reply: the rest of it is dropped as it arrives, until the
// line has been silent for two characters.
void drain_failed_reply();
// After a request whose reply did not come in time: its reply may still be
// on the way and would pass for the next one's. The lone fence byte goes
// out and everything up to its echo (at most EchoTime) is dropped, then
// the line is drained as after a wrong reply. True when the echo came back.
bool fence_late_reply();
// The same, for the requests of the operations: only in polled mode
// (pollMode not 0), since while a scan streams the waiting bytes are its
// records. `timedOut`: the reply was not complete by its deadline.
void begin_polled_request();
void end_failed_polled_request(bool timedOut);
bool polled_mode();

// ---- timing (timing.cpp) ----
void set_timing();
struct IntervalBytes {
    uint8_t lo, mid, hi;
};
IntervalBytes encode_interval(double& interval);

// ---- diagnostic log (log.cpp) ----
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
// the port being signed on) and the system error code or, where the system
// reported none, a reason in words.
void note_failure(const char* step, const char* path, int systemError);
void note_failure_reason(const char* step, const char* path, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
void note_calibration_failure(int16_t status);
void clear_failure();  // at the start of every sign-on

// ---- readings (readings.cpp) ----
int16_t GetSubConversion();

}  // namespace q417
