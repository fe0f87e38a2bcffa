// How a serial adapter hands on to the host the bytes that come off the
// instrument's line. A UART passes each byte on as it arrives. A USB-serial
// adapter buffers them and sends the host a packet when its latency timer
// runs out (16 ms by default on the most common chips, 1 ms in low-latency
// mode), when the line has been idle for a few character times (other
// chips), or when its buffer is full (62 bytes). The host then sees bytes in
// bunches, and a bunch can end anywhere inside a reply or a scan record.
//
// Adapter is the model on its own: bytes go in with the time they came off
// the line, and come out with the time their packet reaches the host. It has
// no clock and does no I/O, so the virtual instrument on its pseudo-terminal
// and the memory port backend on its virtual clock deliver the same way.
//
//     q417sim::Adapter a(q417sim::Delivery::latencyTimer(16));
//     a.push(0x34, 1042);              // came off the line at 1.042 ms
//     a.nextReleaseUs();               // 16000: the timer's next tick
//     std::vector<uint8_t> got;
//     a.release(16000, &got);          // got == {0x34}
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace q417sim {

struct Delivery {
    enum class Kind { PassThrough, LatencyTimer, IdleFlush };
    Kind kind = Kind::PassThrough;
    // LatencyTimer: the timer runs freely with this period; each time it runs
    // out, whatever the adapter holds goes to the host in one packet. Its
    // ticks fall at phaseUs + k * timerUs.
    int64_t timerUs = 16000;
    int64_t phaseUs = 0;
    // IdleFlush: a packet goes once no further byte has come off the line
    // for this many character times after the last one.
    int idleChars = 4;
    // Both: a packet that reaches this many bytes goes at once.
    size_t packetBytes = 62;
    // Each packet may reach the host up to this much later than the rule
    // says (never before an earlier one), as a busy host or bus delays it.
    // The delays follow from jitterSeed, so a run repeats exactly.
    int64_t jitterUs = 0;
    uint64_t jitterSeed = 1;

    static Delivery passThrough();
    static Delivery latencyTimer(int milliseconds, size_t packetBytes = 62);
    static Delivery idleFlush(int characters, size_t packetBytes = 62);

    // "pass-through", "latency-timer:MS:BYTES" or "idle-flush:CHARS:BYTES".
    std::string describe() const;
    // Reads the same forms; ":BYTES" may be left out (62). False, and *out
    // unchanged, for anything else (a timer of 0 or above 1000 ms, idle
    // times of 0 or above 1000 characters, packets of 0 or above 4096 bytes).
    static bool parse(const std::string& text, Delivery* out);
};

class Adapter {
  public:
    explicit Adapter(const Delivery& delivery = Delivery{});

    // A new rule; bytes held keep the release times they already have.
    void setDelivery(const Delivery& delivery);
    const Delivery& delivery() const { return delivery_; }
    // One character time at the line's speed, for the idle rule (default:
    // 9600 baud, 1042 us).
    void setCharUs(int64_t charUs);

    // A byte came off the line at lineUs. Bytes must be pushed in the order
    // of their times, each before any release() at or after its time.
    void push(uint8_t byte, int64_t lineUs);

    // When the next packet reaches the host; INT64_MAX while nothing is held.
    int64_t nextReleaseUs() const;
    // Hands over, in order, every byte whose packet has reached the host by
    // nowUs. Returns how many.
    size_t release(int64_t nowUs, std::vector<uint8_t>* out);

    size_t held() const { return held_.size(); }
    // Everything held is lost (the port closed, the adapter unplugged).
    void clear();

  private:
    struct Held {
        uint8_t byte;
        int64_t releaseUs;
    };
    int64_t nextTickAtOrAfter(int64_t us) const;
    int64_t jitter();
    void closePacket();

    Delivery delivery_;
    int64_t charUs_ = 1042;
    std::deque<Held> held_;
    // The packet being filled: its first byte's place in held_ (counted from
    // the front, kept valid as bytes leave), its size, its timer tick and its
    // delay.
    bool open_ = false;
    size_t openFirst_ = 0;
    size_t openCount_ = 0;
    int64_t openTickUs_ = 0;
    int64_t openJitterUs_ = 0;
    int64_t lastLineUs_ = INT64_MIN;
    // When the latest byte pushed goes, and when the latest closed packet
    // goes: no packet overtakes an earlier one.
    int64_t lastReleaseUs_ = INT64_MIN;
    int64_t packetFloorUs_ = INT64_MIN;
    uint64_t rng_ = 1;
};

}  // namespace q417sim
