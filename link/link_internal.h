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
// When a byte reached the port: after missingUs (kUnknownUs: not known) and
// by atUs. wokeUs: when a wait woke because it had come (kUnknownUs: it was
// found by a look, not a wake), so it came at most a wake's latency before.
struct ByteTiming {
    int64_t missingUs;
    int64_t atUs;
    int64_t wokeUs = INT64_MIN / 4;
};
// Refreshes portStat and the error mask; false when the port did not answer
// (portStat then keeps its last values).
bool poll_port();
// The same, asking the system itself: for a host's own question.
bool poll_port_afresh();
int read_byte(uint8_t* byte);
// read_byte that also tells whether the byte was received with a line error
// or in a stretch of the stream that lost bytes.
int read_byte_checked(uint8_t* byte, bool* bad);
// When the byte taken from the port last arrived.
ByteTiming last_taken_timing();
// Takes the next byte from the port itself, past the scan reader's bytes:
// as read_byte, with when it arrived. Without `look`, the status request
// before it is left out: for bytes a request just counted.
int take_port_byte(uint8_t* byte, ByteTiming* timing, bool* bad, bool look);
int wait_char(int32_t count, float milliseconds);
int send_packet(int first, int second);
int send_byte(int value);
void delay_ms(float milliseconds);
void purge_port();
// True once the current port has reported that it is gone.
bool current_port_gone();
// When the byte at `index` (counted as LinkState::bytesRead counts) was
// first seen in the receive queue (now for one not seen yet), and the latest
// time it was known not to have come yet.
ByteTiming arrival_of(uint64_t index);
// The latest time the port was seen to hold nothing beyond what it had.
int64_t quiet_since_us();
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

// ---- line timing (line_timing.cpp) ----
// The speed the port was configured at (before that, the record's).
long line_baud();
// One character (10 bits) at the line speed, in microseconds.
int64_t character_us();
// What a scheduler or a low-latency adapter may add to when a byte is seen.
constexpr int64_t kSchedulerSlackUs = 1000;
// A wait that woke because the port had data woke within this of its
// first byte.
constexpr int64_t kWakeLatencyUs = 1000;
// Two characters and that slack: a silence this long ends a burst of bytes
// on a line that hands them on as they come.
int64_t quiet_gap_us();
int quiet_gap_ms();

// ---- how the line delivers (delivery.cpp) ----
// The port's bytes come through a UART or an adapter: learnt from the
// stream itself, from when bytes reach the port against the line's rate.
// A status request saw `count` new bytes by atUs, none of which had come at
// missingUs.
void delivery_observe_arrival(uint64_t count, int64_t atUs, int64_t missingUs);
// A byte was taken from the port, in stream order.
void delivery_observe_byte(const ByteTiming& timing);
// Forgets what was learnt: a new port.
void delivery_forget();
// A scan starts: its packets are measured afresh.
void delivery_new_stream();
// True once bytes have been seen to reach the port one by one, within about
// two characters of each other, and none since held back in a bunch.
bool delivery_prompt();
// An upper bound of the shortest time between two deliveries of bytes seen
// on the port (an adapter's packet period); INT64_MAX while none is known.
int64_t delivery_spacing_us();
// The most bytes one of the latest deliveries carried.
uint32_t delivery_largest_bunch();
// True until the spacing has been measured closely enough; meanwhile a wait
// for scan records looks again every delivery_learning_step_us().
bool delivery_learning();
int64_t delivery_learning_step_us();

// ---- the scan reader (scan_reader.cpp) ----
// A new stream: nothing taken earlier belongs to it.
void scan_reader_reset();
// Bytes the reader has taken from the port and holds: they count as
// waiting in the receive queue.
int scan_bytes_held();
// Where a record handed out was in the stream and when its last byte came.
struct RecordPlace {
    uint64_t firstIndex;  // its first byte, as LinkState::bytesRead counts
    ByteTiming last;
};
// One record of scanWords (1 to 4) bytes into `record`: 0, or 1 when none
// came whole by the deadline (*received: how many bytes of it did; they are
// dropped) or the port failed.
int read_scan_record(const DeviceParams& r, int32_t scanWords, const Deadline& deadline,
                     uint8_t* record, int32_t* received, RecordPlace* place);
// Takes the stream's bytes in as they come until the deadline, with when
// they came, without handing any out: a wait that keeps their timing.
void watch_scan(const DeviceParams& r, int32_t scanWords, const Deadline& deadline,
                int untilRecords = 0);
// Whether the records are told apart by the silences between them (else
// counted off), as far as the line's delivery has shown itself.
bool scan_framed_by_silences(const DeviceParams& r, int32_t scanWords);

// ---- where each scan record lies in time (scan_slots.cpp) ----
// Nothing known: no scan, no record.
void slots_reset();
// A scan started: its start token's echo came with this timing, and the
// stream's records begin at nextIndex.
void slots_start(const DeviceParams& r, int32_t scanWords, const ByteTiming& echo,
                 uint64_t nextIndex);
// A record of `bytes` bytes was handed out: its slot follows.
void slots_record(uint64_t firstIndex, int32_t bytes, const ByteTiming& last);
// The last record's slot, arrival and the records lost before it; false
// before the first record of a scan.
bool slots_last(int64_t* slot, int64_t* arrivalUs, int64_t* lost);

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
