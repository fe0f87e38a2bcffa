// When q417sim's USB-serial adapter drops off the bus and comes back: the
// outages of --unplug AT:FOR[,AT:FOR...], as steps counted from the start.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace q417sim {

struct PlugStep {
    int64_t atUs = 0;     // this long after the start
    bool unplug = false;  // the adapter goes; false: it comes back
};

// "AT:FOR[,AT:FOR...]": unplugged AT seconds after the start for FOR seconds
// (reals, AT >= 0, FOR > 0, at most kLongestScheduleS in all), each outage
// after the one before has ended. On success *steps holds an unplug and a
// replug for each outage, in time order; anything else is refused and leaves
// *steps alone.
bool parseUnplugSchedule(const std::string& text, std::vector<PlugStep>* steps);

constexpr double kLongestScheduleS = 1e7;

}  // namespace q417sim
