// How the line delivers: learnt from the stream itself. A UART hands each
// byte on as it comes off the line; a USB-serial adapter holds bytes back
// and hands them on in packets, when its latency timer runs out, when the
// line has been idle a while, or when its buffer is full. The scan reader
// can tell where a record ends by a silence only as far as the delivery
// keeps the line's silences, so it asks here what the port has shown.
//
// Two kinds of evidence, both from when bytes were first seen in the
// receive queue against when they were last seen missing:
// - two bytes in a row that reached the port separately, less than two
//   characters and a millisecond apart, prove deliveries that fine: the
//   line is prompt;
// - a bunch of bytes that appeared at once, more than the line could carry
//   in the time they took to appear, proves bytes held back: not prompt
//   until that has been proven again.
// And a measure of the packets: the time between two deliveries in a row is
// at most the time from the earlier one's last look without it to the later
// one's first look with it. Deliveries on a timer are never closer than its
// period, so the shortest such bound seen on the port is at least the
// period; it comes close to it once the earlier deliveries were seen soon
// after a look without them, which the scan reader helps by looking often
// while it waits, until enough such measures are in.
#include <algorithm>

#include "link_internal.h"

namespace q417 {

namespace {

// Prompt pairs needed, since the last bunch, to call the line prompt.
constexpr int kPromptPairsNeeded = 4;
constexpr int kPromptPairsMax = 1 << 20;
// A delivery seen within this of a look without it is placed closely
// enough to measure packets by; so many such measures make the spacing
// known.
constexpr int64_t kTightLookUs = 2000;
constexpr int kTightSpacingsNeeded = 16;
// A host that looks only now and then (it sleeps between records on its
// own) shows deliveries late, and more looks of the reader's own while it
// waits do not make them tight: it stops looking often after this many.
constexpr int kRevealsMeasuredAtMost = 2 * kTightSpacingsNeeded;

}  // namespace

void delivery_forget() {
    state.delivery = LinkState::DeliveryLearning{};
}

void delivery_new_stream() {
    // An adapter that flushes on an idle line packs a stream of records
    // otherwise than the replies of a sign-on: its packets are measured
    // again, and their sizes afresh. The spacing seen so far still bounds a
    // timer's period, and a stream whose records come far apart shows no
    // other until a packet happens to split a record; an adapter whose
    // packets fill up with records shows that in their sizes.
    LinkState::DeliveryLearning& d = state.delivery;
    d.tightSpacings = 0;
    d.revealsMeasured = 0;
    d.havePreviousReveal = false;
    d.sizeCount = 0;
    d.sizeNext = 0;
}

uint32_t delivery_largest_bunch() {
    const LinkState::DeliveryLearning& d = state.delivery;
    uint32_t largest = 0;
    for (int i = 0; i < d.sizeCount; ++i) largest = std::max(largest, d.sizes[i]);
    return largest;
}

void delivery_observe_arrival(uint64_t count, int64_t atUs, int64_t missingUs) {
    LinkState::DeliveryLearning& d = state.delivery;
    d.sizes[d.sizeNext] = count > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(count);
    d.sizeNext = (d.sizeNext + 1) % LinkState::DeliveryLearning::kSizes;
    if (d.sizeCount < LinkState::DeliveryLearning::kSizes) ++d.sizeCount;
    if (d.havePreviousReveal) {
        const int64_t bound = atUs - d.previousRevealMissingUs;
        if (bound < d.shortestSpacingUs) d.shortestSpacingUs = bound;
        if (d.revealsMeasured < kRevealsMeasuredAtMost) ++d.revealsMeasured;
        if (d.previousRevealAtUs - d.previousRevealMissingUs <= kTightLookUs &&
            d.tightSpacings < kTightSpacingsNeeded) {
            ++d.tightSpacings;
        }
    }
    d.havePreviousReveal = missingUs != LinkState::kUnknownUs;
    d.previousRevealMissingUs = missingUs;
    d.previousRevealAtUs = atUs;

    // When a wait woke for these bytes, they came about when it woke.
    int64_t windowUs = atUs - missingUs;
    if (state.dataWakeUs != LinkState::kUnknownUs && state.dataWakeUs > missingUs) {
        const int64_t sinceWake = atUs - (state.dataWakeUs - kWakeLatencyUs);
        if (sinceWake < windowUs) windowUs = sinceWake;
    }
    state.dataWakeUs = LinkState::kUnknownUs;
    const int64_t c = character_us();
    if (count >= 2 && static_cast<int64_t>(count - 1) * c > windowUs + c + kSchedulerSlackUs) {
        d.promptPairs = 0;
    }
}

void delivery_observe_byte(const ByteTiming& timing) {
    LinkState::DeliveryLearning& d = state.delivery;
    if (d.havePrevious && timing.missingUs != LinkState::kUnknownUs &&
        d.previousMissingUs != LinkState::kUnknownUs && timing.missingUs >= d.previousAtUs &&
        timing.atUs - d.previousMissingUs < quiet_gap_us() && d.promptPairs < kPromptPairsMax) {
        ++d.promptPairs;
    }
    d.havePrevious = true;
    d.previousMissingUs = timing.missingUs;
    d.previousAtUs = timing.atUs;
}

bool delivery_prompt() {
    return state.delivery.promptPairs >= kPromptPairsNeeded;
}

int64_t delivery_spacing_us() {
    return state.delivery.shortestSpacingUs;
}

bool delivery_learning() {
    const LinkState::DeliveryLearning& d = state.delivery;
    return d.tightSpacings < kTightSpacingsNeeded && d.revealsMeasured < kRevealsMeasuredAtMost;
}

int64_t delivery_learning_step_us() {
    return kTightLookUs;
}

}  // namespace q417
