// The scan's sleep between records: it ends for the port's data, and for a
// stop request at once, also one that came just before it began.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform.h"

namespace {

using q417host::platform::wait_for_port;

int64_t ms_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 t)
        .count();
}

TEST(PlatformWait, EndsForThePortsDataOrItsTime) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    EXPECT_FALSE(wait_for_port(p[0], 20));  // nothing came
    std::thread writer([&] { ASSERT_EQ(write(p[1], "x", 1), 1); });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(wait_for_port(p[0], 20000));
    EXPECT_LT(ms_since(start), 10000);
    writer.join();
    close(p[0]);
    close(p[1]);
}

TEST(PlatformWait, AStopRequestEndsItAtOnceEvenOneThatCameBefore) {
    q417host::platform::install_stop_handlers();
    ASSERT_EQ(kill(getpid(), SIGTERM), 0);  // handled before kill returns
    ASSERT_TRUE(q417host::platform::stop_requested());
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(wait_for_port(-1, 20000));
    EXPECT_LT(ms_since(start), 10000);
    // Seen once, it lets later sleeps (the last words with a broker) run.
    start = std::chrono::steady_clock::now();
    EXPECT_FALSE(wait_for_port(-1, 30));
    EXPECT_GE(ms_since(start), 29);
    // One from another thread while the sleep has begun.
    std::thread stopper([] { kill(getpid(), SIGINT); });
    start = std::chrono::steady_clock::now();
    q417host::platform::sleep_ms(20000);
    EXPECT_LT(ms_since(start), 10000);
    stopper.join();
}

}  // namespace
