// The memory device's line and clock: bytes come off the line as the
// virtual clock reaches their time, pass the adapter model and enter the
// receive queue; timers, losses and a hang-up happen at their own time.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "port_memory_device.h"

namespace q417::memory_device {

Device dev;
Clock clk;
Log logFile;
memport::Stats counters;

void drop_held() {
    dev.adapter.clear();
    dev.heldErrors.clear();
}

namespace {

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

bool delivering = false;  // a timer's feed must not start a second pass
void deliver_line();

}  // namespace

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

namespace {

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

}  // namespace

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

}  // namespace q417::memory_device
