// The --unplug schedule: outages in seconds from the start, read into the
// steps that take the adapter away and bring it back.
#include "plug_schedule.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using q417sim::PlugStep;

// Reduces the steps to pairs of standard types, which compare with == and print in a failure
// message without PlugStep needing either.
std::vector<std::pair<int64_t, bool>> flat(const std::vector<PlugStep>& steps) {
    std::vector<std::pair<int64_t, bool>> r;
    for (const PlugStep& s : steps) r.emplace_back(s.atUs, s.unplug);
    return r;
}

TEST(UnplugSchedule, ReadsEachOutageAsAnUnplugAndAReplug) {
    struct Case {
        const char* text;
        std::vector<std::pair<int64_t, bool>> steps;
    };
    // Times are kept in whole microseconds, so outages may lie that close: 10:1 ends at 11000000
    // and the next starts at 11000001, ending two seconds later at 13000001.
    const std::vector<Case> cases = {
        {"5:2", {{5000000, true}, {7000000, false}}},
        {"0:0.25", {{0, true}, {250000, false}}},
        {"1.5:0.5,3:1", {{1500000, true}, {2000000, false}, {3000000, true}, {4000000, false}}},
        {"10:1,11.000001:2",
         {{10000000, true}, {11000000, false}, {11000001, true}, {13000001, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<PlugStep> steps;
        ASSERT_TRUE(q417sim::parseUnplugSchedule(c.text, &steps));
        EXPECT_EQ(flat(steps), c.steps);
    }
}

TEST(UnplugSchedule, RefusesWhatIsNoScheduleAndLeavesTheStepsAlone) {
    // An outage must start strictly after the one before it has ended: with 5:2 ending at 7,
    // starts at 4, 6 and exactly 7 are all refused.
    for (const char* bad :
         {"", "5", "5:", ":2", "5:0", "5:-1", "-1:2", "x:2", "5:2,", ",5:2", "5:2;7:1", "5:2,6:1",
          "5:2,7:1", "5:2,4:1", "nan:1", "1:inf", "1e7:1", "5:2:1"}) {
        SCOPED_TRACE(bad);
        // A marker step, so that a refusal which cleared or appended to the output would show.
        std::vector<PlugStep> steps = {{42, true}};
        EXPECT_FALSE(q417sim::parseUnplugSchedule(bad, &steps));
        ASSERT_EQ(steps.size(), 1u);
        EXPECT_EQ(steps[0].atUs, 42);
    }
}

}  // namespace
