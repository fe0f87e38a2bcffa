// The virtual instrument's façade: its thread, its lock and the public API,
// gluing together the units that do the work:
//   instrument_protocol  what the instrument answers (registers, protocol,
//                        scan, replies and their faults)
//   signal_source        what its inputs read
//   instrument_line      the serial line (pacing, garbage) and the adapter
//                        at its end that hands bytes on to the host
//   pty_endpoint         the pseudo-terminal, the host on it, the link
//   instrument_trace     the packet trace
// The thread serves the pty: it reads what the host wrote, lets the protocol
// interpret it, puts what is due on the line and writes what came off it to
// the pty as the adapter releases it, then sleeps in ppoll until the next
// thing is due (a byte on the line, the adapter's next packet) or the host
// writes.
#include "virtual_instrument.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>

#include "instrument_line.h"
#include "instrument_protocol.h"
#include "instrument_trace.h"
#include "pty_endpoint.h"

namespace q417sim {
namespace {

// While no host holds the port the master reports a hang-up continuously:
// look again after this long instead of spinning.
constexpr int64_t kAbsentPollUs = 5000;
// The longest the thread sleeps with nothing due.
constexpr int64_t kIdleWakeUs = 100000;

}  // namespace

int64_t VirtualInstrument::nowUs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

struct VirtualInstrument::Impl {
    explicit Impl(SimOptions options)
        : proto(std::move(options), &trace), line(&trace, &proto.random()) {}

    mutable std::mutex mu;
    mutable std::condition_variable cv;
    uint64_t gen = 0;
    uint64_t loopPasses = 0;  // waits in ppoll the thread has come back from
    int passWaiters = 0;

    std::thread thread;
    bool running = false;
    bool stopRequested = false;
    // The adapter is off the bus (unplug) while the instrument runs on.
    bool unplugged = false;
    int wakeFd = -1;
    int64_t startUs = 0;

    InstrumentTrace trace;
    InstrumentProtocol proto;
    InstrumentLine line;
    PtyEndpoint pty;

    // ----- all called with mu held -----

    SimOptions& opt() { return proto.options(); }

    void wake() const {
        if (wakeFd >= 0) {
            uint64_t one = 1;
            ssize_t r = ::write(wakeFd, &one, sizeof one);
            (void)r;
        }
    }

    long lineBaud() {
        if (opt().lineBaud > 0) return opt().lineBaud;
        return pty.hostBaud() > 0 ? pty.hostBaud() : 9600;
    }
    bool speedMismatch() {
        return opt().lineBaud > 0 && pty.hostBaud() > 0 && pty.hostBaud() != opt().lineBaud;
    }
    int64_t charUs() { return opt().pacing ? 10000000 / lineBaud() : 0; }

    // The delivery with its timer's ticks counted from the start.
    Delivery deliveryFromStart(Delivery d) const {
        d.phaseUs += startUs;
        return d;
    }

    // The line's speed and faults as the options and the host now have them.
    void applyLineSettings() {
        const int64_t cu = charUs();
        proto.setLineTiming(cu, speedMismatch());
        line.setCharUs(cu, 10000000 / lineBaud());
        line.setGarbageRate(opt().faults.garbageRate);
    }

    // The line would take another record at once.
    bool lineReady() const {
        return pty.hostPresent() && pty.hostRaw() && !pty.writeBlocked() && line.handOver().empty();
    }

    // Sees whether a host holds the slave, reads its bytes and its settings.
    void serviceHost(int64_t now) {
        if (pty.checkHost()) line.restartInput();
        applyLineSettings();
        if (!pty.hostPresent()) return;
        uint8_t buf[512];
        for (;;) {
            const size_t n = pty.read(buf, sizeof buf);
            if (n == 0) break;
            if (speedMismatch()) {
                proto.receiveGarbled(std::vector<uint8_t>(buf, buf + n), now);
                continue;
            }
            for (size_t i = 0; i < n; ++i) proto.receive(buf[i], line.inputArrival(now));
        }
    }

    // Writes what came off the line to the pty; false while it cannot all go.
    bool flushToHost(int64_t now) {
        while (!line.handOver().empty()) {
            const ssize_t n = pty.write(line.handOver().data(), line.handOver().size());
            if (n > 0) {
                line.handedOver(size_t(n), now);
                continue;
            }
            if (n < 0) line.loseUndelivered();  // the host has gone: those bytes are lost
            return false;
        }
        pty.clearWriteBlocked();
        return true;
    }

    // Nobody listening: what is due goes out into the void, and what the
    // adapter held is lost with its closed port.
    void loseUnheard(int64_t now, int64_t& wakeAt) {
        line.loseUndelivered();
        pty.clearWriteBlocked();
        proto.dropDueOutputs(now);
        if (const OutputItem* item = proto.nextOutput())
            wakeAt = std::min(wakeAt, item->notBeforeUs);
    }

    void serviceWriter(int64_t now, int64_t& wakeAt) {
        if (!pty.hostPresent()) {
            loseUnheard(now, wakeAt);
            return;
        }
        if (!pty.hostRaw()) {
            // Until the host configures the port the tty would echo our
            // bytes back to us: hold them.
            if (proto.queuedOutputs() > 0 || line.held() > 0 || opt().faults.garbageRate > 0)
                wakeAt = std::min(wakeAt, now + kAbsentPollUs);
            return;
        }
        if (!flushToHost(now)) return;
        wakeAt = std::min(wakeAt, line.transmit(now, proto));
        flushToHost(now);
    }

    void loop() {
        std::unique_lock<std::mutex> lk(mu);
        while (!stopRequested) {
            int64_t now = nowUs();
            int64_t wakeAt = now + kIdleWakeUs;
            bool watchMaster = false;
            if (pty.isOpen()) {
                serviceHost(now);
                wakeAt = std::min(wakeAt, proto.service(now, lineReady()));
                serviceWriter(now, wakeAt);
                if (proto.flooding() && pty.hostPresent() && pty.hostRaw() && !pty.writeBlocked() &&
                    proto.queuedOutputs() == 0)
                    wakeAt = std::min(wakeAt, line.freeAtUs());
                if (pty.hostPresent()) {
                    watchMaster = true;
                } else {
                    wakeAt = std::min(wakeAt, now + kAbsentPollUs);
                }
            } else if (unplugged) {
                // The instrument runs on its own power: its scan keeps its
                // timer, and what it sends is lost with the adapter.
                wakeAt = std::min(wakeAt, proto.service(now, false));
                loseUnheard(now, wakeAt);
            }
            bool changed = proto.takeChanged();
            changed = trace.takeChanged() || changed;
            changed = pty.takeChanged() || changed;
            if (changed) {
                ++gen;
                cv.notify_all();
            }
            pollfd fds[2] = {{wakeFd, POLLIN, 0}, {pty.fd(), 0, 0}};
            if (watchMaster) fds[1].events = short(POLLIN | (pty.writeBlocked() ? POLLOUT : 0));
            int64_t waitUs = std::max<int64_t>(0, wakeAt - now);
            timespec ts{time_t(waitUs / 1000000), long(waitUs % 1000000) * 1000};
            lk.unlock();
            ::ppoll(fds, watchMaster ? 2 : 1, &ts, nullptr);
            if (fds[0].revents & POLLIN) {
                uint64_t v;
                ssize_t r = ::read(wakeFd, &v, sizeof v);
                (void)r;
            }
            lk.lock();
            ++loopPasses;
            if (passWaiters > 0) cv.notify_all();
        }
    }

    // The port goes: what was on its way to the host is lost.
    void closePty() {
        pty.close();
        proto.clearInput();
        proto.dropAllOutputs();
        line.loseUndelivered();
    }

    void resetProtocol(int64_t t) {
        proto.reset(t);
        line.reset();
    }

    void changedByApi() {
        ++gen;
        cv.notify_all();
        wake();
    }

    // Returns once the thread has come back from the wait it is in. A master
    // closed meanwhile outlives its close until then (the wait holds it), so
    // only then does a host see the hang-up.
    void awaitLoopPass(std::unique_lock<std::mutex>& lk) {
        const uint64_t pass = loopPasses;
        ++passWaiters;
        cv.wait(lk, [&] { return loopPasses != pass; });
        --passWaiters;
    }

    void traceEvent(const char* kind) {
        const int64_t t = nowUs();
        trace.add(TracePacket::Dir::Event, {}, kind, t, t);
    }
};

VirtualInstrument::VirtualInstrument(SimOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

VirtualInstrument::~VirtualInstrument() {
    stop();
}

bool VirtualInstrument::start() {
    std::lock_guard<std::mutex> lk(impl_->mu);
    Impl& d = *impl_;
    if (d.running) return true;
    d.wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (d.wakeFd < 0) return false;
    if (!d.pty.open()) {
        ::close(d.wakeFd);
        d.wakeFd = -1;
        return false;
    }
    d.startUs = nowUs();
    d.proto.start(d.startUs);
    d.line.reset();
    d.line.setDelivery(d.deliveryFromStart(d.opt().delivery));
    d.stopRequested = false;
    d.running = true;
    d.thread = std::thread([&d] { d.loop(); });
    return true;
}

void VirtualInstrument::stop() {
    Impl& d = *impl_;
    {
        std::lock_guard<std::mutex> lk(d.mu);
        if (!d.running) return;
        d.stopRequested = true;
        d.wake();
    }
    d.thread.join();
    std::lock_guard<std::mutex> lk(d.mu);
    d.closePty();
    d.pty.dropLink();
    ::close(d.wakeFd);
    d.wakeFd = -1;
    d.running = false;
    d.unplugged = false;
    ++d.gen;
    d.cv.notify_all();
}

bool VirtualInstrument::running() const {
    std::lock_guard<std::mutex> lk(impl_->mu);
    return impl_->running;
}

std::string VirtualInstrument::slavePath() const {
    std::lock_guard<std::mutex> lk(impl_->mu);
    return impl_->pty.slavePath();
}

bool VirtualInstrument::createLink(const std::string& linkPath, int* error) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    const int err = impl_->pty.createLink(linkPath);
    if (error != nullptr) *error = err;
    return err == 0;
}

std::string VirtualInstrument::linkPath() const {
    std::lock_guard<std::mutex> lk(impl_->mu);
    return impl_->pty.linkPath();
}

namespace {
template <typename F>
void mutate(VirtualInstrument::Impl& d, F f) {
    std::lock_guard<std::mutex> lk(d.mu);
    f(d);
    d.changedByApi();
}
}  // namespace

void VirtualInstrument::setSignal(int channel, const SignalSource& source) {
    mutate(*impl_, [&](Impl& d) { d.opt().signals[channel] = source; });
}
void VirtualInstrument::setDigitalInput(uint8_t value) {
    mutate(*impl_, [&](Impl& d) { d.opt().digitalInput = value; });
}
void VirtualInstrument::setVersion(uint8_t value) {
    mutate(*impl_, [&](Impl& d) { d.opt().version = value; });
}
void VirtualInstrument::setWordSize(int bytes) {
    mutate(*impl_, [&](Impl& d) { d.opt().wordSize = bytes == 2 ? 2 : 3; });
}
void VirtualInstrument::setPacing(bool on) {
    mutate(*impl_, [&](Impl& d) { d.opt().pacing = on; });
}
void VirtualInstrument::setClockPpm(double ppm) {
    mutate(*impl_, [&](Impl& d) { d.opt().clockPpm = ppm; });
}
void VirtualInstrument::setDelivery(const Delivery& delivery) {
    mutate(*impl_, [&](Impl& d) {
        d.opt().delivery = delivery;
        if (d.running) d.line.setDelivery(d.deliveryFromStart(delivery));
    });
}
void VirtualInstrument::setZeroCount(double count) {
    mutate(*impl_, [&](Impl& d) { d.opt().zeroCount = count; });
}
void VirtualInstrument::setCountsPerMv(double countsPerMv) {
    mutate(*impl_, [&](Impl& d) { d.opt().countsPerMv = countsPerMv; });
}

void VirtualInstrument::setFaults(const Faults& faults) {
    mutate(*impl_, [&](Impl& d) { d.opt().faults = faults; });
}
Faults VirtualInstrument::faults() const {
    std::lock_guard<std::mutex> lk(impl_->mu);
    return impl_->opt().faults;
}
void VirtualInstrument::clearFaults() {
    setFaults(Faults{});
}
void VirtualInstrument::setSilent(bool on) {
    mutate(*impl_, [&](Impl& d) { d.opt().faults.silent = on; });
}
void VirtualInstrument::setNeverSync(bool on) {
    mutate(*impl_, [&](Impl& d) { d.opt().faults.neverSync = on; });
}
void VirtualInstrument::setWrongSpeedEchoes(int count) {
    mutate(*impl_, [&](Impl& d) { d.opt().faults.wrongSpeedEchoes = std::max(0, count); });
}
void VirtualInstrument::setModeEchoFault(int index, uint8_t value) {
    mutate(*impl_, [&](Impl& d) {
        d.opt().faults.modeEchoIndex = (index >= 0 && index <= 2) ? index : -1;
        d.opt().faults.modeEchoValue = value;
    });
}
void VirtualInstrument::setReplyFault(int replyKey, const ReplyFault& fault) {
    mutate(*impl_, [&](Impl& d) { d.opt().faults.replies[replyKey] = fault; });
}
void VirtualInstrument::setWrongFirstByte(int replyKey, int value) {
    mutate(*impl_, [&](Impl& d) {
        d.opt().faults.replies[replyKey].wrongFirstByte = (value >= 0 && value <= 255) ? value : -1;
    });
}
void VirtualInstrument::setCutReply(int replyKey, int afterBytes) {
    mutate(*impl_, [&](Impl& d) {
        d.opt().faults.replies[replyKey].cutAfter = afterBytes >= 0 ? afterBytes : -1;
    });
}
void VirtualInstrument::setReplyDelay(int replyKey, int ms) {
    mutate(*impl_, [&](Impl& d) { d.opt().faults.replies[replyKey].delayMs = std::max(0, ms); });
}
void VirtualInstrument::setGarbageRate(double bytesPerSecond) {
    mutate(*impl_, [&](Impl& d) {
        d.opt().faults.garbageRate = bytesPerSecond > 0 ? bytesPerSecond : 0;
        d.line.restartGarbage();
    });
}
void VirtualInstrument::setFloodScan(bool on) {
    mutate(*impl_, [&](Impl& d) { d.opt().faults.floodScan = on; });
}
void VirtualInstrument::injectBytes(const std::vector<uint8_t>& bytes) {
    mutate(*impl_, [&](Impl& d) { d.proto.queueStray(bytes, nowUs(), "noise"); });
}

void VirtualInstrument::hangUp() {
    std::unique_lock<std::mutex> lk(impl_->mu);
    Impl& d = *impl_;
    if (!d.running) return;
    d.closePty();
    d.pty.removeLink();
    d.proto.stopScan();
    d.unplugged = false;
    d.changedByApi();
    d.awaitLoopPass(lk);
}

bool VirtualInstrument::unplug() {
    std::unique_lock<std::mutex> lk(impl_->mu);
    Impl& d = *impl_;
    if (!d.running || !d.pty.isOpen()) return false;
    d.closePty();
    d.unplugged = true;
    d.traceEvent("unplug");
    d.changedByApi();
    d.awaitLoopPass(lk);
    return true;
}

bool VirtualInstrument::replug(int* linkError) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    Impl& d = *impl_;
    if (linkError != nullptr) *linkError = 0;
    if (!d.running) return false;
    int err = 0;
    bool opened = false;
    if (d.unplugged) {
        const std::string vanished = d.pty.slavePath();
        opened = d.pty.open(vanished);
        if (opened) {
            d.unplugged = false;
            d.line.reset();
            d.traceEvent("replug");
            err = d.pty.repointLink();
        }
    } else {
        d.closePty();
        opened = d.pty.open();
        d.resetProtocol(nowUs());
        if (opened) err = d.pty.relink();
    }
    if (linkError != nullptr) *linkError = err;
    d.changedByApi();
    return opened && err == 0;
}

DeviceState VirtualInstrument::state() const {
    std::lock_guard<std::mutex> lk(impl_->mu);
    const Impl& d = *impl_;
    DeviceState s;
    d.proto.fillState(&s);
    s.hostPresent = d.pty.hostPresent();
    s.hostRaw = d.pty.hostRaw();
    s.hostBaud = d.pty.hostBaud();
    s.hostOpens = d.pty.hostOpens();
    s.hostCloses = d.pty.hostCloses();
    s.pluggedIn = d.pty.isOpen();
    return s;
}

std::vector<TracePacket> VirtualInstrument::trace() const {
    std::lock_guard<std::mutex> lk(impl_->mu);
    return impl_->trace.all();
}

std::vector<TracePacket> VirtualInstrument::traceSince(uint64_t seq) const {
    std::lock_guard<std::mutex> lk(impl_->mu);
    return impl_->trace.since(seq);
}

std::vector<uint8_t> VirtualInstrument::hostBytes() const {
    std::lock_guard<std::mutex> lk(impl_->mu);
    return impl_->trace.hostBytes();
}

std::vector<uint8_t> VirtualInstrument::simBytes() const {
    std::lock_guard<std::mutex> lk(impl_->mu);
    return impl_->trace.simBytes();
}

void VirtualInstrument::clearTrace() {
    mutate(*impl_, [&](Impl& d) { d.trace.clear(); });
}

bool VirtualInstrument::waitUntil(const std::function<bool()>& pred, int timeoutMs) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock<std::mutex> lk(impl_->mu);
    for (;;) {
        uint64_t g = impl_->gen;
        lk.unlock();
        if (pred()) return true;
        lk.lock();
        if (impl_->gen != g) continue;  // changed while pred ran: check again at once
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            lk.unlock();
            return pred();
        }
        // Re-check now and then as well, for predicates that involve time.
        impl_->cv.wait_until(lk, std::min(deadline, now + std::chrono::milliseconds(20)));
    }
}

bool VirtualInstrument::waitForHostBytes(size_t n, int timeoutMs) const {
    // Counts under the lock instead of copying every byte at each check.
    auto hostByteCount = [this] {
        std::lock_guard<std::mutex> lk(impl_->mu);
        return impl_->trace.hostByteCount();
    };
    return waitUntil([&] { return hostByteCount() >= n; }, timeoutMs);
}

}  // namespace q417sim
