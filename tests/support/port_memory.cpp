// The memory backend as tests drive it (port_memory.h): what arrives and
// when, how the device and the adapter behave, and what the library wrote.
#include "port_memory.h"

#include <algorithm>
#include <vector>

#include "port_memory_device.h"

namespace q417 {

using namespace memory_device;

namespace memport {

void reset() {
    if (dev.open != nullptr) dev.open->gone = true;  // a handle the library still holds
    dev.open = nullptr;
    dev = Device{};
    clk = Clock{};
    logFile.text.clear();
    logFile.name.clear();
    logFile.refused = false;
    counters = Stats{};
}

void set_rx_queue_size(uint32_t bytes) {
    dev.rxQueueSize = bytes;
}

bool is_open() {
    return dev.open != nullptr;
}

long baud() {
    return dev.baud;
}

void feed(const std::vector<uint8_t>& bytes) {
    feed_at(clk.nowUs, bytes);
}

void feed_at(int64_t atUs, const std::vector<uint8_t>& bytes, int64_t spacingUs) {
    int64_t t = atUs;
    for (uint8_t b : bytes) {
        // Nothing comes off the line before it was sent.
        dev.arrivals.emplace(std::max(t, clk.nowUs), LineByte{b});
        t += spacingUs > 0 ? spacingUs : 0;
    }
    deliver();
}

void feed_line_error_at(int64_t atUs, uint8_t value, LineError kind) {
    LineByte in{value, kPortErrFrame};
    if (kind == LineError::kParity) in.error = kPortErrParity;
    if (kind == LineError::kBreak) in = LineByte{0, kPortErrBreak};
    dev.arrivals.emplace(std::max(atUs, clk.nowUs), in);
    deliver();
}

void mark_line_errors(bool on) {
    dev.markLineErrors = on;
}

void lose_at(int64_t atUs, uint64_t count) {
    if (count > 0) dev.losses.push_back(Device::Loss{atUs, count});
}

void set_delivery(const q417sim::Delivery& delivery) {
    dev.adapter.setDelivery(delivery);
}

size_t held() {
    return dev.adapter.held();
}

void feed_after(int64_t delayUs, const std::vector<uint8_t>& bytes, int64_t spacingUs) {
    feed_at(clk.nowUs + (delayUs > 0 ? delayUs : 0), bytes, spacingUs);
}

void stream(int64_t atUs, int64_t spacingUs, uint64_t count, const std::vector<uint8_t>& pattern) {
    if (count == 0 || pattern.empty()) return;
    dev.streams.push_back(Device::Stream{atUs > clk.nowUs ? atUs : clk.nowUs,
                                         spacingUs > 0 ? spacingUs : 1, count, pattern});
    deliver();
}

void set_call_cost_us(int64_t us) {
    clk.callCostUs = us > 0 ? us : 0;
}

size_t queued() {
    return dev.rx.size();
}

size_t scheduled() {
    size_t n = dev.arrivals.size();
    for (const Device::Stream& st : dev.streams) n += st.left;
    return n;
}

void hang_up() {
    hang_up_at(clk.nowUs);
}

void hang_up_at(int64_t atUs) {
    dev.hangUpAtUs = atUs > clk.nowUs ? atUs : clk.nowUs;
    deliver();
}

void replug() {
    dev.pluggedIn = true;
    dev.hangUpAtUs = -1;
}

void stall_writes(bool on) {
    dev.stalled = on;
}

void refuse_line_settings(bool on) {
    dev.refuseSettings = on;
}

void set_write_chunk(size_t bytes) {
    dev.writeChunk = bytes;
}

void on_write(WriteHook hook) {
    dev.hook = std::move(hook);
    ++dev.hookGeneration;
}

const std::vector<uint8_t>& written() {
    return dev.written;
}

const std::vector<Write>& writes() {
    return dev.writes;
}

void clear_written() {
    dev.written.clear();
    dev.writes.clear();
}

int64_t now_us() {
    return clk.nowUs;
}

void advance_us(int64_t us) {
    if (us > 0) advance_to(clk.nowUs + us);
}

void at_time(int64_t atUs, Timer fn) {
    if (!fn) return;
    dev.timers.emplace(atUs, std::move(fn));
    deliver();
}

void cancel_timers() {
    dev.timers.clear();
}

const std::string& log_text() {
    return logFile.text;
}

bool log_is_open() {
    return logFile.open;
}

std::string log_name() {
    return logFile.name;
}

void refuse_log_file(bool on) {
    logFile.refused = on;
}

Stats stats() {
    Stats s = counters;
    s.callsSinceAdvance = clk.callsSinceAdvance;
    return s;
}

void set_busy_limit(uint64_t calls) {
    clk.busyLimit = calls;
}

void unload() {
    link_unload();
}

void fresh_library() {
    link_unload();  // every port and the log released, the state as at load
    reset();
}

}  // namespace memport
}  // namespace q417
