// A serial port in memory on a virtual clock: a second backend of port.h,
// linked with the library's protocol units (CMake target q417link_memory)
// instead of the POSIX one.
//
// The clock only moves when the library sleeps or waits (sleep_ms, the port
// waits), when a test moves it, or by a set cost per backend call, so every
// deadline passes at once in real time. Bytes "arrive" from a schedule: each
// scheduled byte comes off the line when the clock reaches its time and
// enters the receive queue when the adapter hands it on (at once unless a
// delivery model says otherwise, below).
// Everything the library writes is accepted at once (unless writes are
// stalled) and recorded with its virtual time.
//
//     q417::memport::fresh_library();               // clock 0, device "COM1"
//     q417::memport::on_write([](const uint8_t* b, size_t n) {
//         if (n == 1 && b[0] == 0) q417::memport::feed_after(2000, {3});
//     });
//     SetPtrs(&rec, 0, nullptr);
//     SignOn(1, 0);                                 // runs in microseconds
//     auto sent = q417::memport::written();         // 0, 136, baudCode, ...
//
// One process holds one device and one library instance; nothing here is
// thread-safe. The library's own state lives on between tests in a process:
// fresh_library() puts it back as at load. Bytes that fall due while the
// port is closed are lost, as on a line nobody listens to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "adapter_model.h"

namespace q417::memport {

// Back to the start: clock at 0, one device named "COM1" plugged in and
// closed, nothing scheduled or queued, nothing written, no log, no hook,
// writes flowing, receive queue of 4096 bytes, busy limit at its default,
// bytes passed on as they come off the line, line errors marked.
void reset();

// ---- the device ----

// Receive queue size. Bytes that arrive while it is full are lost and the
// next status request reports an overrun (kPortErrRxOver).
void set_rx_queue_size(uint32_t bytes);
bool is_open();
long baud();  // as last configured, 0 before
// While refused, the port opens but will not apply its line settings
// (EINVAL); a settings text it cannot read is refused as well.
void refuse_line_settings(bool on);

// ---- what arrives ----

// Bytes that arrive now.
void feed(const std::vector<uint8_t>& bytes);
// Bytes that arrive at the virtual time atUs, or delayUs from now; with a
// spacing, one byte every spacingUs (a line at 9600 baud: 1042 us).
void feed_at(int64_t atUs, const std::vector<uint8_t>& bytes, int64_t spacingUs = 0);
void feed_after(int64_t delayUs, const std::vector<uint8_t>& bytes, int64_t spacingUs = 0);
// A peer that streams: count bytes (the pattern over and over) from atUs,
// one every spacingUs. Made as they fall due, so millions cost nothing;
// faster than the library reads (with a call cost, below) it is a flood
// that never lets the queue run empty.
void stream(int64_t atUs, int64_t spacingUs, uint64_t count, const std::vector<uint8_t>& pattern);
// Bytes waiting in the receive queue, and bytes scheduled but not yet due.
size_t queued();
size_t scheduled();

// How the adapter hands on to the host what comes off the line: everything
// above that falls due goes through it and enters the receive queue when its
// packet reaches the host; waits wake then, not before. The idle rule's
// character time follows the speed port_configure applied (9600 baud before
// any). What the adapter holds is lost when the port closes, on a purge and
// on a hang-up. Default: pass-through.
void set_delivery(const q417sim::Delivery& delivery);
// Bytes off the line that the adapter has not yet handed on.
size_t held();

// ---- line errors and lost bytes ----

enum class LineError { kFraming, kParity, kBreak };
// A byte that comes off the line at atUs with a line error; a break reads
// as 0 whatever value says. It goes through the delivery model like any
// other byte.
void feed_line_error_at(int64_t atUs, uint8_t value, LineError kind);
// While on (the default), the port marks each such byte itself:
// port_read_byte gives 2 for it and port_marks_line_errors is true. Off, it
// reads as a plain byte, and the next status request after it entered the
// queue reports kPortErrFrame, kPortErrParity or kPortErrBreak. A byte is
// marked or not as it enters the queue.
void mark_line_errors(bool on);
// The receiver loses the next count bytes that come off the line at or
// after atUs (open port or not): they never reach the adapter or the queue,
// and the next status request after the loss reports kPortErrOverrun.
void lose_at(int64_t atUs, uint64_t count);

// The adapter vanishes now (or at atUs): the queue and what the adapter
// holds are lost, later arrivals and losses too, and every read, write and
// status request on the open port fails; waits return at once. A later open
// fails until replug().
void hang_up();
void hang_up_at(int64_t atUs);
void replug();

// While stalled, writes move nothing and the transmit queue reads as full,
// as on a port held by flow control.
void stall_writes(bool on);

// At most this many bytes move in one write (0: all of them), as on a port
// whose transmit queue takes a frame in pieces.
void set_write_chunk(size_t bytes);

// Called after each write the port accepted, with the bytes moved; may feed
// or schedule replies. Empty function: none.
using WriteHook = std::function<void(const uint8_t* data, size_t n)>;
void on_write(WriteHook hook);

// ---- what was written ----

struct Write {
    int64_t atUs = 0;
    std::vector<uint8_t> bytes;
};
const std::vector<uint8_t>& written();  // every byte, in order
const std::vector<Write>& writes();     // each accepted write call
void clear_written();

// ---- the clock ----

// Each backend call also moves the clock by this much (default 0), as real
// calls take time: a loop that reads a flood then meets its deadlines.
void set_call_cost_us(int64_t us);
int64_t now_us();
void advance_us(int64_t us);  // delivers what falls due

// Runs `fn` when the clock reaches atUs (at once when it has), with the
// clock at that time, so that what it feeds comes off the line from then:
// a peer that acts on its own timer (a scan's records). Timers at the same
// time run in the order they were set.
using Timer = std::function<void(int64_t atUs)>;
void at_time(int64_t atUs, Timer fn);
void cancel_timers();

// ---- the log file ----

// What the library wrote to its log file (debug.txt), exactly; the text of
// the file created last. Empty when none was created.
const std::string& log_text();
bool log_is_open();
std::string log_name();  // the name the library asked for
// While refused, the log file cannot be created (as for a link planted in
// its place): the library must go on without a log.
void refuse_log_file(bool on);

// ---- counters and the busy-loop guard ----

struct Stats {
    uint64_t calls = 0;  // every backend call the library made
    uint64_t opens = 0, failedOpens = 0, closes = 0, purges = 0;
    uint64_t reads = 0, bytesRead = 0, writeCalls = 0, statusCalls = 0;
    uint64_t sleeps = 0;  // calls that moved the clock
    int64_t sleptUs = 0;  // virtual time they moved it by
    uint64_t callsSinceAdvance = 0;
};
Stats stats();

// Backend calls the library may make without sleeping (the clock moving
// by a wait) or reading a byte; one more is a loop that polls without ever
// sleeping: the backend prints what it knows and aborts. 0 turns the guard
// off. Default 1,000,000.
void set_busy_limit(uint64_t calls);

// The library leaves the process: its unload hook releases the port and
// the log.
void unload();

// unload() and reset(): the library and the device as at load (no record
// registered). Call it at the start of each test.
void fresh_library();

}  // namespace q417::memport
