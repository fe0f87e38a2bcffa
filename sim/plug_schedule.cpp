/*
 * Turns the outage text into a flat list of unplug and replug steps in microseconds, collected in
 * a local vector and handed over only after every item has passed.
 */
#include "plug_schedule.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace q417sim {
namespace {

bool parseSeconds(const std::string& s, double* out) {
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(s.c_str(), &end);
    // strtod accepts "inf" and "nan" without setting errno, hence the isfinite test.
    if (errno != 0 || *end != '\0' || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

}  // namespace

bool parseUnplugSchedule(const std::string& text, std::vector<PlugStep>* steps) {
    std::vector<PlugStep> parsed;
    // Below zero, so that a first outage at 0 s passes the atS <= endS test.
    double endS = -1;  // when the outage before ends
    for (size_t start = 0;;) {
        const size_t comma = text.find(',', start);
        const std::string item = text.substr(start, comma - start);
        const size_t colon = item.find(':');
        double atS = 0, forS = 0;
        if (colon == std::string::npos || !parseSeconds(item.substr(0, colon), &atS) ||
            !parseSeconds(item.substr(colon + 1), &forS))
            return false;
        // Touching outages are refused: after 5:2, 7:1 fails but 7.5:1 passes.
        if (atS < 0 || forS <= 0 || atS <= endS || atS + forS > kLongestScheduleS) return false;
        endS = atS + forS;
        parsed.push_back({std::llround(atS * 1e6), true});
        parsed.push_back({std::llround(endS * 1e6), false});
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    *steps = std::move(parsed);
    return true;
}

}  // namespace q417sim
