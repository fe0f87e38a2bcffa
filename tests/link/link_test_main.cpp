// Every white-box test starts and ends with the library as it is at load:
// one test's ports, registration, log or timing never leak into the next,
// whatever order the tests run in.
#include <gtest/gtest.h>

#include "link_state.h"

namespace {

class FreshLinkState : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override { q417::reset_link_state(); }
    void OnTestEnd(const ::testing::TestInfo&) override { q417::reset_link_state(); }
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new FreshLinkState);
    return RUN_ALL_TESTS();
}
