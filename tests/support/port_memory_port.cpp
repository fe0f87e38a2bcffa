// The memory backend's port calls (port.h): the library opens, configures,
// reads, writes and waits on the one memory device; every call moves the
// virtual clock by its cost and delivers what has fallen due.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "port_memory_device.h"

namespace q417 {

using namespace memory_device;

namespace {

// Ten bits a character (8N1), rounded.
int64_t char_time_us(long baud) {
    return (10000000 + baud / 2) / baud;
}

void set_err(int* err, int value) {
    if (err != nullptr) *err = value;
}

bool usable(const PortHandle& port) {
    return port.valid() && port.impl == dev.open && !port.impl->gone;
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

}  // namespace q417
