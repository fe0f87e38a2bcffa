// The device behind the memory backend (port_memory.h): its state, the line
// that brings bytes to it and the virtual clock, shared by the backend's
// units: the port calls of port.h and the test's side.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "adapter_model.h"
#include "port.h"
#include "port_memory.h"

namespace q417 {

struct PortImpl {
    bool gone = false;  // this handle has seen the device vanish
};

namespace memory_device {

constexpr uint32_t kDefaultRxQueue = 4096;
constexpr uint32_t kTxQueue = 64;
constexpr uint64_t kDefaultBusyLimit = 1000000;

// One bit of the error mask, or 0: how a byte came off the line or, in the
// queue, whether the port marked it.
struct LineByte {
    uint8_t byte;
    uint8_t error = 0;
};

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

extern Device dev;
extern Clock clk;
extern Log logFile;
extern memport::Stats counters;

// What the adapter holds is lost (a close, a purge, a hang-up).
void drop_held();

// Everything that falls due by now comes off the line, what the adapter
// hands on by now enters the queue, and a scheduled hang-up happens.
void deliver();

// When the next thing happens: an arrival on the line, a packet the adapter
// hands on, or the hang-up.
int64_t next_event_us();

// The clock moves on as the library sleeps; a wait that wakes at several
// events on its way counts as one sleep. It stops at each event on the way,
// so that everything happens at its own time.
void move_clock(int64_t us);

// Counts the clock's move since fromUs, if any, as one sleep of the library.
void count_sleep(int64_t fromUs);
// The library sleeps until us: the clock moves there and the sleep counts.
void advance_to(int64_t us);

// Every backend call goes through here: it counts towards the busy-loop
// guard and delivers what is due.
void call();

}  // namespace memory_device
}  // namespace q417
