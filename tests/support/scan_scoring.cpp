#include "scan_scoring.h"

#include <algorithm>
#include <unordered_map>

namespace q417test {

namespace {

// One step of an in-order run: reading `reading` standing for record
// `place`, after the step `before` (-1: the run's first).
struct Step {
    size_t reading;
    int64_t place;
    int64_t before;
};

}  // namespace

ScanScore score_scan(const std::vector<SentRecord>& sent, const std::vector<TakenReading>& taken) {
    ScanScore s;
    s.sent = sent.size();
    s.delivered = taken.size();
    s.firstLineUs = sent.empty() ? -1 : sent.front().lineUs;

    // The places of each count, in the order sent.
    std::unordered_map<uint32_t, std::vector<int64_t>> placesOf;
    placesOf.reserve(sent.size());
    for (size_t k = 0; k < sent.size(); ++k) {
        placesOf[sent[k].count].push_back(static_cast<int64_t>(k));
    }

    // Longest increasing run of places, as patience sorting finds it:
    // ends[j] is the step with the earliest place that a run of j + 1
    // readings can end at.
    std::vector<Step> steps;
    std::vector<int64_t> endPlaces;
    std::vector<int64_t> endSteps;
    std::vector<int64_t> named(taken.size(), -1);
    for (size_t i = 0; i < taken.size(); ++i) {
        const auto found = placesOf.find(taken[i].count);
        if (found == placesOf.end()) continue;
        const std::vector<int64_t>& places = found->second;
        // Only records already on the line when the host had the reading.
        size_t onLine = 0;
        while (onLine < places.size() &&
               sent[static_cast<size_t>(places[onLine])].lineUs <= taken[i].atUs) {
            ++onLine;
        }
        if (onLine == 0) continue;
        named[i] = places[onLine - 1];
        // Latest first, so that one reading lengthens a run by one step at
        // most: none of its places extends a run that ends at another.
        for (size_t p = onLine; p-- > 0;) {
            const int64_t k = places[p];
            const auto at = std::lower_bound(endPlaces.begin(), endPlaces.end(), k);
            const auto pos = static_cast<size_t>(at - endPlaces.begin());
            steps.push_back({i, k, pos == 0 ? -1 : endSteps[pos - 1]});
            const auto step = static_cast<int64_t>(steps.size() - 1);
            if (pos == endPlaces.size()) {
                endPlaces.push_back(k);
                endSteps.push_back(step);
            } else {
                endPlaces[pos] = k;
                endSteps[pos] = step;
            }
        }
    }

    s.deliveredRecords = named;
    std::vector<bool> isRight(taken.size(), false);
    for (int64_t at = endSteps.empty() ? -1 : endSteps.back(); at >= 0;
         at = steps[static_cast<size_t>(at)].before) {
        const Step& step = steps[static_cast<size_t>(at)];
        isRight[step.reading] = true;
        s.deliveredRecords[step.reading] = step.place;
    }

    s.inOrderPrefix = true;
    int64_t last = -1;
    for (size_t i = 0; i < taken.size(); ++i) {
        const int64_t k = s.deliveredRecords[i];
        if (!isRight[i] || k != static_cast<int64_t>(i)) s.inOrderPrefix = false;
        if (!isRight[i]) {
            ++s.invented;
            continue;
        }
        ++s.right;
        const SentRecord& record = sent[static_cast<size_t>(k)];
        const TakenReading& reading = taken[i];
        if (reading.slot != k) {
            ++s.wrongSlots;
            if (reading.slot != TakenReading::kNoSlot) {
                const int64_t off = reading.slot > k ? reading.slot - k : k - reading.slot;
                s.worstSlotError = std::max(s.worstSlotError, off);
            }
        }
        s.rightReadings.push_back(i);
        s.latencyUs.push_back(reading.atUs - record.lineUs);
        s.recordLineUs.push_back(record.lineUs);
        last = k;
    }
    s.lost = static_cast<size_t>(last + 1) - s.right;
    s.undelivered = sent.size() - static_cast<size_t>(last + 1);
    return s;
}

LatencySummary summarize_latency(const ScanScore& s, int64_t fromUs, int64_t toUs) {
    std::vector<int64_t> in;
    for (size_t i = 0; i < s.latencyUs.size(); ++i) {
        if (s.recordLineUs[i] >= fromUs && s.recordLineUs[i] < toUs) in.push_back(s.latencyUs[i]);
    }
    LatencySummary out;
    out.readings = in.size();
    if (in.empty()) return out;
    const auto middle = in.begin() + static_cast<long>(in.size() / 2);
    std::nth_element(in.begin(), middle, in.end());
    out.medianUs = *middle;
    out.maxUs = *std::max_element(in.begin(), in.end());
    return out;
}

}  // namespace q417test
