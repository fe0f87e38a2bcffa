// Memory backend of port.h: one scripted device on a virtual clock. See
// port_memory.h for what tests see of it.
#include "port_memory.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <vector>

#include "port.h"

namespace q417 {

struct PortImpl {
    bool gone = false;  // this handle has seen the device vanish
};

namespace {

constexpr uint32_t kDefaultRxQueue = 4096;
constexpr uint32_t kTxQueue = 64;
constexpr uint64_t kDefaultBusyLimit = 1000000;

// One bit of the error mask, or 0: how a byte came off the line or, in the
// queue, whether the port marked it.
struct LineByte {
    uint8_t byte;
    uint8_t error = 0;
};

// Ten bits a character (8N1), rounded.
int64_t char_time_us(long baud) {
    return (10000000 + baud / 2) / baud;
}

struct Device {
    std::string name = "COM1";
    bool pluggedIn = true;
    PortImpl* open = nullptr;  // the one handle that holds it
    long baud = 0;
    uint32_t rxQueueSize = kDefaultRxQueue;
    std::deque<LineByte> rx;                    // arrived, unread
    std::multimap<int64_t, LineByte> arrivals;  // due time (us) -> byte, in order
    std::multimap<int64_t, memport::Timer> timers;
    // Streams make their bytes as they fall due, so a long one costs nothing.
    struct Stream {
        int64_t nextUs;
        int64_t spacingUs;
        uint64_t left;
        std::vector<uint8_t> pattern;
        size_t pos = 0;
    };
    std::vector<Stream> streams;
    // The adapter holds bytes only; their errors wait beside them, in the
    // same order.
    q417sim::Adapter adapter{q417sim::Delivery::passThrough()};
    std::deque<uint8_t> heldErrors;
    struct Loss {
        int64_t fromUs;
        uint64_t left;
    };
    std::vector<Loss> losses;
    bool markLineErrors = true;
    int64_t hangUpAtUs = -1;  // -1: none scheduled
    uint32_t errorMask = 0;   // reported by the next status
    uint64_t handedOn = 0;    // bytes the adapter passed to the queue, lost beyond it or not
    bool stalled = false;
    bool refuseSettings = false;
    unsigned long writeChunk = 0;  // most bytes one write moves; 0: all
    memport::WriteHook hook;
    uint64_t hookGeneration = 0;
    std::vector<uint8_t> written;
    std::vector<memport::Write> writes;
};

struct Clock {
    int64_t nowUs = 0;
    int64_t callCostUs = 0;
    uint64_t callsSinceAdvance = 0;  // since the clock last moved or a byte was read
    uint64_t busyLimit = kDefaultBusyLimit;
};

struct Log {
    std::string text;
    std::string name;
    bool open = false;
    bool refused = false;
};

Device dev;
Clock clk;
Log logFile;
memport::Stats counters;

void set_err(int* err, int value) {
    if (err != nullptr) *err = value;
}

void drop_held() {
    dev.adapter.clear();
    dev.heldErrors.clear();
}

// The adapter hands a byte on: it enters the queue, or is lost beyond it.
void arrive(LineByte in) {
    ++dev.handedOn;
    if (dev.rx.size() >= dev.rxQueueSize) {
        dev.errorMask |= kPortErrRxOver;
        return;
    }
    if (in.error != 0 && !dev.markLineErrors) {
        dev.errorMask |= in.error;
        in.error = 0;
    }
    dev.rx.push_back(in);
}

bool lost_by_receiver(int64_t lineUs) {
    for (Device::Loss& loss : dev.losses) {
        if (loss.left > 0 && loss.fromUs <= lineUs) {
            --loss.left;
            dev.errorMask |= kPortErrOverrun;
            return true;
        }
    }
    return false;
}

void off_the_line(LineByte in, int64_t lineUs) {
    if (lost_by_receiver(lineUs)) return;
    if (dev.open == nullptr || !dev.pluggedIn) return;  // nobody listens
    dev.adapter.push(in.byte, lineUs);
    dev.heldErrors.push_back(in.error);
}

// Everything that falls due by now comes off the line, what the adapter
// hands on by now enters the queue, and a scheduled hang-up happens.
bool delivering = false;  // a timer's feed must not start a second pass
void deliver_line();
int64_t next_event_us();

void deliver() {
    if (delivering) return;
    delivering = true;
    // Timers due by now run first, at their own time, oldest first; what
    // they feed joins the line below.
    while (!dev.timers.empty() && dev.timers.begin()->first <= clk.nowUs) {
        memport::Timer fn = std::move(dev.timers.begin()->second);
        const int64_t atUs = dev.timers.begin()->first;
        dev.timers.erase(dev.timers.begin());
        fn(atUs);
    }
    delivering = false;
    deliver_line();
}

void deliver_line() {
    if (dev.hangUpAtUs >= 0 && dev.hangUpAtUs <= clk.nowUs) {
        dev.hangUpAtUs = -1;
        dev.pluggedIn = false;
        if (dev.open != nullptr) dev.open->gone = true;
        dev.rx.clear();
        dev.arrivals.clear();
        dev.streams.clear();
        dev.losses.clear();
        drop_held();
    }
    // Everything due by now, oldest first, from the schedule and the streams.
    for (;;) {
        int64_t due = INT64_MAX;
        Device::Stream* from = nullptr;
        if (!dev.arrivals.empty()) due = dev.arrivals.begin()->first;
        for (Device::Stream& st : dev.streams) {
            if (st.left > 0 && st.nextUs < due) {
                due = st.nextUs;
                from = &st;
            }
        }
        if (due > clk.nowUs) break;
        if (from == nullptr) {
            off_the_line(dev.arrivals.begin()->second, due);
            dev.arrivals.erase(dev.arrivals.begin());
        } else {
            off_the_line(LineByte{from->pattern[from->pos]}, due);
            from->pos = (from->pos + 1) % from->pattern.size();
            from->nextUs += from->spacingUs;
            --from->left;
        }
    }
    std::erase_if(dev.streams, [](const Device::Stream& st) { return st.left == 0; });
    std::erase_if(dev.losses, [](const Device::Loss& loss) { return loss.left == 0; });
    if (dev.adapter.nextReleaseUs() > clk.nowUs) return;
    std::vector<uint8_t> released;
    dev.adapter.release(clk.nowUs, &released);
    for (uint8_t b : released) {
        arrive(LineByte{b, dev.heldErrors.front()});
        dev.heldErrors.pop_front();
    }
}

// The clock moves on as the library sleeps; a wait that wakes at several
// events on its way counts as one sleep. It stops at each event on the way,
// so that everything happens at its own time.
void move_clock(int64_t us) {
    if (us <= clk.nowUs) return;
    for (int64_t next = next_event_us(); next < us; next = next_event_us()) {
        if (next > clk.nowUs) clk.nowUs = next;
        deliver();
        if (next_event_us() <= clk.nowUs) break;  // nothing could move on: no loop
    }
    clk.nowUs = us;
    clk.callsSinceAdvance = 0;
    deliver();
}

void count_sleep(int64_t fromUs) {
    if (clk.nowUs <= fromUs) return;
    counters.sleptUs += clk.nowUs - fromUs;
    ++counters.sleeps;
}

void advance_to(int64_t us) {
    const int64_t fromUs = clk.nowUs;
    move_clock(us);
    count_sleep(fromUs);
}

// Every backend call goes through here: it counts towards the busy-loop
// guard and delivers what is due.
void call() {
    // The call's own time, which does not count as the library sleeping.
    clk.nowUs += clk.callCostUs;
    ++counters.calls;
    ++clk.callsSinceAdvance;
    counters.callsSinceAdvance = clk.callsSinceAdvance;
    if (clk.busyLimit != 0 && clk.callsSinceAdvance > clk.busyLimit) {
        std::fprintf(stderr,
                     "memport: %llu backend calls without the clock moving or a byte read (at "
                     "%lld us, %zu bytes queued): the library polls without sleeping\n",
                     static_cast<unsigned long long>(clk.callsSinceAdvance),
                     static_cast<long long>(clk.nowUs), dev.rx.size());
        std::abort();
    }
    deliver();
}

bool usable(const PortHandle& port) {
    return port.valid() && port.impl == dev.open && !port.impl->gone;
}

// When the next thing happens: an arrival on the line, a packet the adapter
// hands on, or the hang-up.
int64_t next_event_us() {
    int64_t next = dev.adapter.nextReleaseUs();
    if (!dev.timers.empty()) next = std::min(next, dev.timers.begin()->first);
    if (!dev.arrivals.empty()) next = std::min(next, dev.arrivals.begin()->first);
    for (const Device::Stream& st : dev.streams) {
        if (st.left > 0 && st.nextUs < next) next = st.nextUs;
    }
    if (dev.hangUpAtUs >= 0 && dev.hangUpAtUs < next) next = dev.hangUpAtUs;
    return next;
}

ssize_t log_write(void*, const char* data, size_t n) {
    logFile.text.append(data, n);
    return static_cast<ssize_t>(n);
}

int log_close_cookie(void*) {
    logFile.open = false;
    return 0;
}

}  // namespace

// ---- port.h ----

bool port_open(PortHandle& port, const char* path, int* err) {
    call();
    port = PortHandle{};
    if (path == nullptr || dev.name.empty() || dev.name != path || !dev.pluggedIn) {
        ++counters.failedOpens;
        set_err(err, ENOENT);
        return false;
    }
    if (dev.open != nullptr) {
        ++counters.failedOpens;
        set_err(err, EBUSY);
        return false;
    }
    dev.open = new PortImpl;
    dev.rx.clear();
    drop_held();
    dev.errorMask = 0;
    port.impl = dev.open;
    ++counters.opens;
    return true;
}

PortConfigure port_configure(PortHandle& port, const char* settings, int* err) {
    call();
    // "NAME:speed,parity,data bits,stop bits"; the device takes 8N1 only.
    const char* colon = settings != nullptr ? std::strchr(settings, ':') : nullptr;
    long baud = 0;
    char parity = 0;
    int dataBits = 0, stopBits = 0;
    if (colon == nullptr ||
        std::sscanf(colon + 1, "%ld,%c,%d,%d", &baud, &parity, &dataBits, &stopBits) != 4 ||
        (parity != 'n' && parity != 'N') || dataBits != 8 || stopBits != 1) {
        set_err(err, EINVAL);
        return PortConfigure::kTextRejected;
    }
    switch (baud) {
        case 9600:
        case 4800:
        case 2400:
        case 1200:
        case 600:
        case 300:
            break;
        default:
            set_err(err, EINVAL);
            return PortConfigure::kTextRejected;
    }
    if (!usable(port)) {
        set_err(err, port.valid() ? EIO : EBADF);
        return PortConfigure::kApplyFailed;
    }
    if (dev.refuseSettings) {
        set_err(err, EINVAL);
        return PortConfigure::kApplyFailed;
    }
    dev.baud = baud;
    dev.adapter.setCharUs(char_time_us(baud));
    return PortConfigure::kApplied;
}

bool port_set_queue_sizes(PortHandle& port, uint32_t, uint32_t, int* err) {
    call();
    if (!usable(port)) {
        set_err(err, port.valid() ? EIO : EBADF);
        return false;
    }
    return true;
}

bool port_set_timeouts(PortHandle& port, int* err) {
    call();
    if (!usable(port)) {
        set_err(err, port.valid() ? EIO : EBADF);
        return false;
    }
    return true;
}

bool port_properties(PortHandle& port, PortProperties* props, int* err) {
    call();
    if (!usable(port)) {
        set_err(err, port.valid() ? EIO : EBADF);
        return false;
    }
    *props = PortProperties{};
    props->maxTxQueue = kTxQueue;
    props->maxRxQueue = dev.rxQueueSize;
    props->settableParams = 0x7F;
    props->currentTxQueue = kTxQueue;
    props->currentRxQueue = dev.rxQueueSize;
    return true;
}

bool port_line_settings(PortHandle& port, LineSettings* settings) {
    call();
    if (!usable(port)) return false;
    *settings = LineSettings{};
    settings->fDtrControl = 1;
    settings->fTXContinueOnXoff = 1;
    return true;
}

void port_close(PortHandle& port) {
    call();
    if (!port.valid()) return;
    if (port.impl == dev.open) {
        dev.open = nullptr;
        dev.rx.clear();
        drop_held();
    }
    delete port.impl;
    port = PortHandle{};
    ++counters.closes;
}

int port_read_byte(PortHandle& port, uint8_t* byte, int* err) {
    call();
    ++counters.reads;
    if (!usable(port)) {
        set_err(err, port.valid() ? EIO : EBADF);
        return -1;
    }
    if (dev.rx.empty()) return 0;
    const LineByte in = dev.rx.front();
    dev.rx.pop_front();
    *byte = in.byte;
    ++counters.bytesRead;
    clk.callsSinceAdvance = 0;  // a loop that takes bytes as they come is no busy wait
    return in.error != 0 ? 2 : 1;
}

long port_write(PortHandle& port, const uint8_t* data, unsigned long n, int* err) {
    call();
    ++counters.writeCalls;
    if (!usable(port)) {
        set_err(err, port.valid() ? EIO : EBADF);
        return -1;
    }
    if (dev.stalled || n == 0) return 0;
    if (dev.writeChunk > 0 && n > dev.writeChunk) n = dev.writeChunk;
    dev.written.insert(dev.written.end(), data, data + n);
    dev.writes.push_back(memport::Write{clk.nowUs, std::vector<uint8_t>(data, data + n)});
    if (dev.hook) {
        // The hook may feed replies, and may replace itself: it runs from a
        // local and goes back unless a new one was set meanwhile.
        memport::WriteHook hook = std::move(dev.hook);
        dev.hook = nullptr;
        const uint64_t generation = dev.hookGeneration;
        hook(data, n);
        if (dev.hookGeneration == generation) dev.hook = std::move(hook);
        deliver();
    }
    return static_cast<long>(n);
}

bool port_status(PortHandle& port, PortStatus* status, uint32_t* errorMask, int* err) {
    call();
    ++counters.statusCalls;
    if (!usable(port)) {
        set_err(err, port.valid() ? EIO : EBADF);
        return false;
    }
    *status = PortStatus{};
    status->cbInQue = static_cast<uint32_t>(dev.rx.size());
    status->cbOutQue = dev.stalled ? kTxQueue : 0;
    if (errorMask != nullptr) *errorMask = dev.errorMask;
    dev.errorMask = 0;
    return true;
}

void port_look_afresh(PortHandle&) {
    call();
}

bool port_purge(PortHandle& port) {
    call();
    if (!usable(port)) return false;
    dev.rx.clear();
    drop_held();
    ++counters.purges;
    return true;
}

bool port_marks_line_errors(const PortHandle& port) {
    (void)port;
    call();
    return dev.markLineErrors;
}

intptr_t port_system_handle(const PortHandle&) {
    return -1;  // the memory line has nothing a host could wait on
}

bool port_gone(const PortHandle& port) {
    call();
    return port.valid() && port.impl->gone;
}

bool port_wait_readable(PortHandle& port, int timeoutMs) {
    call();
    const int64_t deadline = clk.nowUs + (timeoutMs > 0 ? int64_t{timeoutMs} * 1000 : 0);
    if (!port.valid() || port.impl != dev.open) {
        advance_to(deadline);
        return false;
    }
    // It wakes once the adapter hands a byte on, even one lost beyond a full
    // queue (the port has an overrun to report); not for a byte the adapter
    // still holds or the receiver lost.
    const int64_t fromUs = clk.nowUs;
    const uint64_t handedOn = dev.handedOn;
    bool woken = true;
    while (!port.impl->gone && dev.rx.empty() && dev.handedOn == handedOn) {
        const int64_t next = next_event_us();
        if (next > deadline) {
            move_clock(deadline);
            woken = false;
            break;
        }
        move_clock(std::max(next, clk.nowUs + 1));
    }
    count_sleep(fromUs);
    return woken;
}

bool port_wait_writable(PortHandle& port, int timeoutMs) {
    call();
    const int64_t deadline = clk.nowUs + (timeoutMs > 0 ? int64_t{timeoutMs} * 1000 : 0);
    if (!port.valid() || port.impl != dev.open) {
        advance_to(deadline);
        return false;
    }
    if (port.impl->gone) return true;
    if (!dev.stalled) return true;
    advance_to(deadline);
    return false;
}

bool port_wait_tx_empty(PortHandle& port, int timeoutMs) {
    call();
    if (!usable(port)) return false;
    if (!dev.stalled) return true;
    advance_to(clk.nowUs + (timeoutMs > 0 ? int64_t{timeoutMs} * 1000 : 0));
    return false;
}

bool port_default_path(int index, char* out, size_t outSize, int* err) {
    call();
    const int n = std::snprintf(out, outSize, "COM%d", index + 1);
    if (n < 0 || static_cast<size_t>(n) >= outSize) {
        set_err(err, ENAMETOOLONG);
        return false;
    }
    return true;
}

int name_too_long_error() {
    return ENAMETOOLONG;
}

void describe_port_path(const char* path, char* out, size_t outSize) {
    if (outSize != 0) std::snprintf(out, outSize, "%s", path);
}

void system_error_text(int code, char* out, size_t outSize) {
    if (outSize != 0) std::snprintf(out, outSize, "%s", std::strerror(code));
}

int64_t monotonic_ms() {
    call();
    return clk.nowUs / 1000;
}

int64_t monotonic_us() {
    call();
    return clk.nowUs;
}

void sleep_ms(int ms) {
    call();
    if (ms > 0) advance_to(clk.nowUs + int64_t{ms} * 1000);
}

void sleep_us(int64_t us) {
    call();
    if (us > 0) advance_to(clk.nowUs + us);
}

std::FILE* create_log_file(const char* name) {
    call();
    logFile.name = name != nullptr ? name : "";
    if (logFile.refused) return nullptr;
    cookie_io_functions_t io{};
    io.write = log_write;
    io.close = log_close_cookie;
    std::FILE* file = fopencookie(nullptr, "w+", io);
    if (file == nullptr) return nullptr;
    // Unbuffered: the text is in log_text() the moment the library writes it.
    std::setvbuf(file, nullptr, _IONBF, 0);
    logFile.text.clear();
    logFile.open = true;
    return file;
}

// ---- the test's side ----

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
