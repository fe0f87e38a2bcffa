/*
 * Turns the time a byte leaves the line into the time the host gets it. push appends to held_ and
 * stamps release times by the Delivery rule, and release pops what is due from the front. The
 * packet being filled is the tail of held_ from openFirst_; its bytes share one release time,
 * which later bytes can still move. closePacket ends that and raises packetFloorUs_, so release
 * times do not decrease from front to back. All times come from the caller.
 */
#include "adapter_model.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace q417sim {

namespace {

constexpr size_t kDefaultPacket = 62;

bool parseCount(const std::string& s, long lo, long hi, long* out) {
    // Nine digits fit a 32-bit long, so strtol cannot overflow. The digit check below also rules
    // out signs and spaces, which strtol would accept.
    if (s.empty() || s.size() > 9) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    const long v = std::strtol(s.c_str(), nullptr, 10);
    if (v < lo || v > hi) return false;
    *out = v;
    return true;
}

}  // namespace

Delivery Delivery::passThrough() {
    return Delivery{};
}

Delivery Delivery::latencyTimer(int milliseconds, size_t packetBytes) {
    Delivery d;
    d.kind = Kind::LatencyTimer;
    d.timerUs = int64_t{milliseconds} * 1000;
    d.packetBytes = packetBytes;
    return d;
}

Delivery Delivery::idleFlush(int characters, size_t packetBytes) {
    Delivery d;
    d.kind = Kind::IdleFlush;
    d.idleChars = characters;
    d.packetBytes = packetBytes;
    return d;
}

std::string Delivery::describe() const {
    char text[64];
    // Phase and jitter are not part of the text, so a rule read back by parse has their defaults.
    switch (kind) {
        case Kind::PassThrough:
            return "pass-through";
        case Kind::LatencyTimer:
            std::snprintf(text, sizeof text, "latency-timer:%lld:%zu",
                          static_cast<long long>(timerUs / 1000), packetBytes);
            return text;
        case Kind::IdleFlush:
            std::snprintf(text, sizeof text, "idle-flush:%d:%zu", idleChars, packetBytes);
            return text;
    }
    return "?";
}

bool Delivery::parse(const std::string& text, Delivery* out) {
    if (text == "pass-through") {
        *out = passThrough();
        return true;
    }
    const size_t colon = text.find(':');
    if (colon == std::string::npos) return false;
    const std::string kindName = text.substr(0, colon);
    std::string amount = text.substr(colon + 1);
    long packet = static_cast<long>(kDefaultPacket);
    // For "latency-timer:16:62" amount is "16:62" here: 62 is read as the packet size and amount
    // is cut to "16". A third colon fails parseCount's digit check.
    const size_t second = amount.find(':');
    if (second != std::string::npos) {
        if (!parseCount(amount.substr(second + 1), 1, 4096, &packet)) return false;
        amount.resize(second);
    }
    long value = 0;
    if (!parseCount(amount, 1, 1000, &value)) return false;
    if (kindName == "latency-timer") {
        *out = latencyTimer(static_cast<int>(value), static_cast<size_t>(packet));
        return true;
    }
    if (kindName == "idle-flush") {
        *out = idleFlush(static_cast<int>(value), static_cast<size_t>(packet));
        return true;
    }
    return false;
}

Adapter::Adapter(const Delivery& delivery) {
    setDelivery(delivery);
}

void Adapter::setDelivery(const Delivery& delivery) {
    delivery_ = delivery;
    // nextTickAtOrAfter divides by the period, so it must not be zero.
    if (delivery_.timerUs < 1) delivery_.timerUs = 1;
    if (delivery_.idleChars < 0) delivery_.idleChars = 0;
    if (delivery_.packetBytes < 1) delivery_.packetBytes = 1;
    if (delivery_.jitterUs < 0) delivery_.jitterUs = 0;
    // A zero state would make xorshift return zero for good. Seeding here means that setting the
    // same rule again restarts the same run of delays.
    rng_ = delivery_.jitterSeed != 0 ? delivery_.jitterSeed : 1;
    // Bytes already held keep their times, and the next byte starts a packet under the new rule.
    closePacket();
}

void Adapter::setCharUs(int64_t charUs) {
    charUs_ = charUs > 0 ? charUs : 1;
}

int64_t Adapter::nextTickAtOrAfter(int64_t us) const {
    const int64_t period = delivery_.timerUs;
    const int64_t rel = us - delivery_.phaseUs;
    int64_t k = rel / period;
    // Division truncates towards zero, which already rounds a negative quotient up. With period
    // 16000 and phase 0, 1042 gives k = 0, raised to 1, so 16000; -17000 gives k = -1, so -16000.
    if (k * period < rel) ++k;  // round up, for negative values as well
    return delivery_.phaseUs + k * period;
}

int64_t Adapter::jitter() {
    if (delivery_.jitterUs == 0) return 0;
    // xorshift64: small, fast and the same on every platform.
    rng_ ^= rng_ << 13;
    rng_ ^= rng_ >> 7;
    rng_ ^= rng_ << 17;
    // The + 1 makes jitterUs itself a possible delay.
    return static_cast<int64_t>(rng_ % static_cast<uint64_t>(delivery_.jitterUs + 1));
}

void Adapter::closePacket() {
    // The next packet may not go before this one. With a 1 ms timer, a packet at tick 1000 delayed
    // by 2500 goes at 3500, and one at tick 2000 with no delay is held until 3500 too.
    if (open_) packetFloorUs_ = std::max(packetFloorUs_, lastReleaseUs_);
    open_ = false;
    openCount_ = 0;
}

void Adapter::push(uint8_t byte, int64_t lineUs) {
    const size_t full = delivery_.packetBytes;
    int64_t releaseUs = lineUs;
    switch (delivery_.kind) {
        case Delivery::Kind::PassThrough:
            closePacket();
            releaseUs = std::max(lineUs + jitter(), packetFloorUs_);
            held_.push_back({byte, releaseUs});
            lastReleaseUs_ = packetFloorUs_ = releaseUs;
            lastLineUs_ = lineUs;
            return;
        case Delivery::Kind::LatencyTimer: {
            const int64_t tick = nextTickAtOrAfter(lineUs);
            // A different tick means that the timer ran out between the two bytes, so they belong
            // to different packets. The delay is drawn once per packet, not per byte.
            if (!open_ || openTickUs_ != tick || openCount_ >= full) {
                closePacket();
                open_ = true;
                openFirst_ = held_.size();
                openTickUs_ = tick;
                openJitterUs_ = jitter();
            }
            releaseUs = tick + openJitterUs_;
            break;
        }
        case Delivery::Kind::IdleFlush: {
            const int64_t idleUs = int64_t{delivery_.idleChars} * charUs_;
            // open_ is tested first, so the INT64_MIN that lastLineUs_ starts with is not
            // subtracted.
            if (!open_ || lineUs - lastLineUs_ > idleUs || openCount_ >= full) {
                closePacket();
                open_ = true;
                openFirst_ = held_.size();
                openJitterUs_ = jitter();
            }
            // Each byte restarts the idle wait. With 4 characters of 1042 us, a byte at 1042 is
            // due at 5210, and a second at 2084 moves both to 6252.
            releaseUs = lineUs + idleUs + openJitterUs_;
            break;
        }
    }
    held_.push_back({byte, 0});
    ++openCount_;
    lastLineUs_ = lineUs;
    // A full buffer goes at once; otherwise the packet goes by its rule.
    if (openCount_ >= full) releaseUs = lineUs + openJitterUs_;
    releaseUs = std::max(releaseUs, packetFloorUs_);
    // The whole packet is stamped again, since its newest byte may have moved the release later,
    // or earlier by filling the buffer.
    for (size_t i = openFirst_; i < held_.size(); ++i) held_[i].releaseUs = releaseUs;
    lastReleaseUs_ = releaseUs;
    if (openCount_ >= full) closePacket();
}

int64_t Adapter::nextReleaseUs() const {
    // The front has the earliest time because no packet is released before an older one.
    return held_.empty() ? INT64_MAX : held_.front().releaseUs;
}

size_t Adapter::release(int64_t nowUs, std::vector<uint8_t>* out) {
    size_t n = 0;
    while (!held_.empty() && held_.front().releaseUs <= nowUs) {
        // With a null out the due bytes are dropped but still counted.
        if (out != nullptr) out->push_back(held_.front().byte);
        held_.pop_front();
        ++n;
        if (open_) {
            // openFirst_ counts from the front, so it drops by one with each older byte that
            // leaves. At zero the byte just popped was the open packet's first; the rest share its
            // release time and leave in this same loop.
            if (openFirst_ == 0) {
                closePacket();  // its packet has gone: later bytes start a new one
            } else {
                --openFirst_;
            }
        }
    }
    return n;
}

void Adapter::clear() {
    held_.clear();
    closePacket();
    // Reset after closePacket, which can raise the floor to the lost bytes' release time and so
    // delay the bytes pushed next.
    lastReleaseUs_ = INT64_MIN;
    packetFloorUs_ = INT64_MIN;
}

}  // namespace q417sim
