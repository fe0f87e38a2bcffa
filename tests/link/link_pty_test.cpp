/*
 * Runs the link layer against a pseudo-terminal: the test plays the device on the master side
 * while the library opens the slave as port 0. The fixture binds the device path, registers a
 * parameter record and opens the port, in that order; tests then act through the q417 calls and
 * check the wire, the return codes and the shared q417::state. Later tests run with no port open,
 * to pin the deadlines of sends and waits, and others check how a port index becomes a device
 * path. Many checks are timed, with lower bounds for deadlines that must be kept and upper bounds
 * for calls that must return early.
 */
#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "link_internal.h"
#include "pty_pair.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// Cuts to whole milliseconds, so 299.9 ms reads as 299. The lower bounds in the tests sit one
// millisecond under the nominal deadline.
int64_t elapsed_ms(Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

class LinkOnPty : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(pty_.ok());
        record_.comPort = 0;
        record_.baudCode = 0;
        record_.inQueueSize = 32767;
        record_.wordCnt = 3;
        ASSERT_EQ(SetPortDevice(0, pty_.slavePath().c_str()), 0);
        // SetPtrs reports success with 1, while SetPortDevice and open_port report it with 0. The
        // record has to be registered before open_port, which takes the port index and baud code
        // from it.
        ASSERT_EQ(SetPtrs(&record_, 0, nullptr), 1);
        ASSERT_EQ(q417::open_port(), 0);
    }
    void TearDown() override { q417::reset_link_state(); }  // before the pty goes

    // Waits until the library's port reports `n` bytes readable.
    void wait_readable() { q417::port_wait_readable(q417::state.portHandles[0], 2000); }

    q417test::PtyPair pty_;
    DeviceParams record_{};
};

TEST_F(LinkOnPty, OpenConfiguresRawEightNoneOneAtTheTableSpeed) {
    termios tio{};
    ASSERT_EQ(tcgetattr(pty_.master(), &tio), 0);  // the master sees the slave's settings
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO), 0u);
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(tio.c_iflag & (IXON | IXOFF), 0u);
    EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B9600));
    EXPECT_EQ(q417::state.curPort, 0);
    EXPECT_EQ(q417::state.rxQueueSize, 4096);
}

TEST_F(LinkOnPty, EachBaudCodeSetsItsSpeed) {
    const speed_t speeds[] = {B9600, B4800, B2400, B1200, B600, B300};
    for (int code = 0; code < 6; ++code) {
        // The library holds a pointer to record_, so the new code is seen without another SetPtrs.
        // Each pass also reopens port 0 while it is still open, which must succeed.
        record_.baudCode = static_cast<int16_t>(code);
        ASSERT_EQ(q417::open_port(), 0);
        termios tio{};
        ASSERT_EQ(tcgetattr(pty_.master(), &tio), 0);
        EXPECT_EQ(cfgetospeed(&tio), speeds[code]) << code;
    }
}

TEST_F(LinkOnPty, LineErrorsArriveMarkedAndDataBytesOfAllOnesIntact) {
    termios tio{};
    ASSERT_EQ(tcgetattr(pty_.master(), &tio), 0);
    EXPECT_EQ(tio.c_iflag & (INPCK | PARMRK), static_cast<tcflag_t>(INPCK | PARMRK));
    // IGNPAR or IGNBRK would drop the damaged bytes or breaks before they could be marked, and
    // BRKINT would flush the queues on a break.
    EXPECT_EQ(tio.c_iflag & (IGNPAR | IGNBRK | BRKINT), 0u);
    EXPECT_TRUE(q417::port_marks_line_errors(q417::state.portHandles[0]));
    // The terminal doubles a data byte of all ones for a reader that marks
    // errors; the port hands it on once, as data.
    const Bytes sent = {0xFF, 0x12, 0xFF, 0xFF, 0x00, 0xFF};
    pty_.write(sent);
    Bytes got;
    // The bytes may arrive in several pieces, so each round waits and then reads until nothing is
    // left. The round limit ends the test if some never come.
    for (int i = 0; i < 50 && got.size() < sent.size(); ++i) {
        wait_readable();
        uint8_t byte = 0;
        int rc = 0;
        while ((rc = q417::port_read_byte(q417::state.portHandles[0], &byte, nullptr)) > 0) {
            // A positive result means a byte was delivered. It must be exactly 1 here, since none
            // of these bytes had a line error.
            EXPECT_EQ(rc, 1) << "byte " << got.size();
            got.push_back(byte);
        }
    }
    EXPECT_EQ(got, sent);
}

TEST_F(LinkOnPty, PacketsCarryLowBytesAndTheirSum) {
    struct Case {
        int first, second;
        Bytes wire;
    };
    // Each argument is cut to its low byte and the third byte is their sum modulo 256. So 200 +
    // 100 = 300 goes out as 44, 0x1C8 and 0x205 go out as 0xC8 and 0x05 with sum 0xCD, and -1
    // becomes 255.
    const Case cases[] = {
        {200, 100, {200, 100, 44}},  {129, 1, {129, 1, 130}}, {0x1C8, 0x205, {0xC8, 0x05, 0xCD}},
        {255, 255, {255, 255, 254}}, {-1, 0, {255, 0, 255}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(q417::send_packet(c.first, c.second), 0);
        EXPECT_EQ(pty_.read(3, 1000), c.wire) << c.first << "," << c.second;
    }
    // A single byte is cut the same way, 0x1AB to 0xAB, and carries no checksum.
    EXPECT_EQ(q417::send_byte(0x1AB), 0);
    EXPECT_EQ(pty_.read(1, 1000), Bytes{0xAB});
}

TEST_F(LinkOnPty, WaitCharCollectsACompleteReply) {
    pty_.write({129, 0x34, 0x12, 0x00});
    const auto start = Clock::now();
    EXPECT_EQ(q417::wait_char(4, 1880.0f), 0);
    EXPECT_LT(elapsed_ms(start), 1000);  // returns when the bytes are in, not at the deadline
    EXPECT_EQ(Bytes(q417::state.cbuf, q417::state.cbuf + 4), (Bytes{129, 0x34, 0x12, 0x00}));
}

TEST_F(LinkOnPty, WaitCharTimesOutWithThePartialReplyInTheBuffer) {
    // This marker shows that a timeout leaves the slots past the received bytes alone. A caller
    // must use waitReceived, not the buffer, to know how much is fresh.
    q417::state.cbuf[2] = 0x5A;  // left from an earlier exchange
    pty_.write({7, 9});
    const auto start = Clock::now();
    EXPECT_EQ(q417::wait_char(3, 300.0f), 1);
    const int64_t took = elapsed_ms(start);
    EXPECT_GE(took, 299);
    EXPECT_LT(took, 400);
    EXPECT_EQ(q417::state.cbuf[0], 7);
    EXPECT_EQ(q417::state.cbuf[1], 9);
    EXPECT_EQ(q417::state.cbuf[2], 0x5A);
    EXPECT_EQ(q417::state.waitReceived, 2);
}

TEST_F(LinkOnPty, WaitCharWithNoTimeLeftReadsNothing) {
    pty_.write({42});
    // The byte has to be readable first. Otherwise the waits below could fail for lack of data
    // instead of lack of time.
    wait_readable();
    // The time is cut to whole milliseconds, so 0.9 counts as none, just like zero and a negative
    // value.
    for (float ms : {0.0f, -5.0f, 0.9f}) {
        const uint8_t before = q417::state.rxChecksum;
        const auto start = Clock::now();
        EXPECT_EQ(q417::wait_char(1, ms), 1) << ms;
        EXPECT_LT(elapsed_ms(start), 200);  // at once, with room for a busy machine
        EXPECT_EQ(q417::state.rxChecksum, before);
        EXPECT_EQ(q417::state.waitReceived, 0);
    }
    uint8_t byte = 0;
    EXPECT_EQ(q417::read_byte(&byte), 0);  // the byte is still waiting
    EXPECT_EQ(byte, 42);
}

TEST_F(LinkOnPty, ChecksumAccumulatesEveryByteRead) {
    q417::state.rxChecksum = 0;
    pty_.write({200, 100, 0xFF});
    EXPECT_EQ(q417::wait_char(2, 1000.0f), 0);
    uint8_t byte = 0;
    wait_readable();
    EXPECT_EQ(q417::read_byte(&byte), 0);
    // The sum is kept in one byte: 200 + 100 + 255 = 555, which leaves 43 modulo 256. Bytes taken
    // by wait_char and by read_byte go into the same sum.
    EXPECT_EQ(q417::state.rxChecksum, static_cast<uint8_t>(200 + 100 + 0xFF));
    // read_byte returns 0 for a byte read and 1 when nothing is waiting; 2 is what it gives when
    // there is no usable port.
    EXPECT_EQ(q417::read_byte(&byte), 1);  // nothing waiting, nothing added
    EXPECT_EQ(q417::state.rxChecksum, static_cast<uint8_t>(200 + 100 + 0xFF));
}

TEST_F(LinkOnPty, PurgeDiscardsWaitingInput) {
    pty_.write({1, 2, 3});
    // Without this wait the bytes could arrive after the purge and the read below would find them.
    wait_readable();
    q417::purge_port();
    uint8_t byte = 0;
    EXPECT_EQ(q417::read_byte(&byte), 1);
}

TEST_F(LinkOnPty, PollPortCountsWaitingBytes) {
    pty_.write({1, 2, 3, 4, 5});
    wait_readable();
    // The count can lag the data by a moment on a pseudo-terminal.
    const auto start = Clock::now();
    do {
        q417::poll_port();
    } while (q417::state.portStat.cbInQue < 5 && elapsed_ms(start) < 2000);
    EXPECT_EQ(q417::state.portStat.cbInQue, 5u);
    EXPECT_EQ(q417::state.portStat.cbOutQue, 0u);
    EXPECT_EQ(q417::state.portErrors, 0u);
}

TEST_F(LinkOnPty, SecondOpenOfTheSameDeviceIsRefused) {
    q417::PortHandle other;
    int err = 0;
    EXPECT_FALSE(q417::port_open(other, pty_.slavePath().c_str(), &err));
    EXPECT_EQ(err, EBUSY);
    // Through the port table as well: another index bound to the same device.
    ASSERT_EQ(SetPortDevice(1, pty_.slavePath().c_str()), 0);
    // open_port takes its index from the registered record, so this sends the next open to entry 1
    // while entry 0 keeps the device.
    record_.comPort = 1;
    EXPECT_EQ(q417::open_port(), 1);
    EXPECT_FALSE(q417::state.portHandles[1].valid());
    EXPECT_TRUE(q417::state.portHandles[0].valid());  // the first stays open in its own entry
    SetPortDevice(1, nullptr);
    q417::state.curPort = 0;
}

TEST_F(LinkOnPty, CloseRestoresTheSettingsAndReleasesTheDevice) {
    q417::close_port();
    EXPECT_FALSE(q417::state.portHandles[0].valid());
    termios tio{};
    ASSERT_EQ(tcgetattr(pty_.master(), &tio), 0);
    EXPECT_NE(tio.c_lflag & ICANON, 0u);  // as the port was found
    q417::PortHandle other;
    int err = 0;
    EXPECT_TRUE(q417::port_open(other, pty_.slavePath().c_str(), &err)) << err;
    // This handle is local to the test and not in the port table, so the reset in TearDown would
    // not close it.
    q417::port_close(other);
}

// Once the port has hung up nothing can come or go: every wait and send
// ends at once instead of spending its whole deadline (far below them here).
TEST_F(LinkOnPty, HungUpPortFailsEveryWaitAndSendAtOnce) {
    pty_.hangUp();
    uint8_t byte = 0;
    EXPECT_EQ(q417::read_byte(&byte), 2);
    EXPECT_FALSE(q417::poll_port());
    EXPECT_TRUE(q417::current_port_gone());
    // The limit of 2500 ms lies below the shortest deadline in this group: the sends give up after
    // about 3 seconds and the other two calls are given 5 seconds each. Spending even one of them
    // in full fails the test.
    const auto start = Clock::now();
    EXPECT_EQ(q417::wait_char(1, 5000.0f), 1);
    EXPECT_EQ(q417::send_packet(134, 1), 1);
    EXPECT_EQ(q417::send_byte(0), 1);
    EXPECT_FALSE(q417::drain_input(100, 5000));
    EXPECT_LT(elapsed_ms(start), 2500);
}

TEST_F(LinkOnPty, QueuedReadingsOverflowOneByteAboveTheQueueSizeLessTen) {
    // The library's port reports a queue of rxQueueSize bytes; up to
    // rxQueueSize - 10 waiting bytes are still counted.
    ASSERT_EQ(q417::state.rxQueueSize, 4096);
    // The value 7 is a marker. A count that succeeds must leave scanStatus as it was, and only the
    // overflow below may change it.
    record_.scanStatus = 7;
    EXPECT_EQ(GetNumScansInBuffer(), 0);
    EXPECT_EQ(record_.scanStatus, 7);

    // Polls until at least n bytes are counted or two seconds pass, and returns the last count so
    // that a shortfall shows in the assertion.
    const auto queued = [](uint32_t n) {
        const auto start = Clock::now();
        do {
            q417::poll_port();
        } while (q417::state.portStat.cbInQue < n && elapsed_ms(start) < 2000);
        return q417::state.portStat.cbInQue;
    };
    // The limit is 4096 - 10 = 4086 bytes. Exactly that many still count, as 4086 / 3 = 1362
    // scans.
    pty_.write(Bytes(4086, 0x55));
    ASSERT_EQ(queued(4086), 4086u);
    EXPECT_EQ(GetNumScansInBuffer(), 4086 / 3);
    EXPECT_EQ(record_.scanStatus, 7);

    // One byte more makes 4087, which is over the limit: the result turns to -1 and scanStatus to
    // 3.
    pty_.write({0x55});
    ASSERT_EQ(queued(4087), 4087u);
    EXPECT_EQ(GetNumScansInBuffer(), -1);
    EXPECT_EQ(record_.scanStatus, 3);
    EXPECT_EQ(q417::state.portStat.cbInQue, 4087u);  // nothing was read or purged
}

TEST(LinkNoPort, DelayKeepsItsDeadline) {
    // The fraction is dropped, so 120.7 gives an accepted range from 119 up to, but not including,
    // 220 ms.
    for (float ms : {0.0f, 50.0f, 120.7f}) {
        const auto start = Clock::now();
        q417::delay_ms(ms);
        const int64_t took = elapsed_ms(start);
        // Whole-millisecond deadlines: a delay may end up to 1 ms early.
        EXPECT_GE(took, static_cast<int64_t>(ms) - 1) << ms;
        EXPECT_LT(took, static_cast<int64_t>(ms) + 100) << ms;
    }
}

// With a record registered but no port open, the send keeps trying until about 3 seconds have
// passed. This differs from a port that has hung up, where it fails at once.
TEST(LinkNoPort, SendPacketFailsAfterItsDeadline) {
    DeviceParams r{};
    SetPtrs(&r, 0, nullptr);
    const auto start = Clock::now();
    EXPECT_EQ(q417::send_packet(138, 0), 1);
    const int64_t took = elapsed_ms(start);
    EXPECT_GE(took, 2999);
    EXPECT_LT(took, 3200);
}

TEST(LinkNoPort, SendByteFailsAfterItsDeadline) {
    DeviceParams r{};
    SetPtrs(&r, 0, nullptr);
    const auto start = Clock::now();
    EXPECT_EQ(q417::send_byte(0), 1);
    const int64_t took = elapsed_ms(start);
    EXPECT_GE(took, 2999);
    EXPECT_LT(took, 3200);
}

TEST(LinkNoPort, ReadsFailAndWaitsTimeOut) {
    uint8_t byte = 0;
    // With no port open the result is 2, not the 1 that means an open port has nothing waiting.
    EXPECT_EQ(q417::read_byte(&byte), 2);
    const auto start = Clock::now();
    EXPECT_EQ(q417::wait_char(1, 100.0f), 1);
    EXPECT_GE(elapsed_ms(start), 99);
}

// A device set with SetPortDevice comes first, then a COM entry in the current directory, then
// /dev/ttyS. The COM name counts from one and ttyS from zero, so index 2 looks for COM3 while
// index 4, with no COM5 present, gives /dev/ttyS4.
TEST(PortNames, ResolutionOrder) {
    char tmpl[] = "/tmp/q417-names-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::filesystem::path dir = tmpl;
    const auto old = std::filesystem::current_path();
    // The current directory belongs to the whole process, so it is put back before the temporary
    // one is removed.
    std::filesystem::current_path(dir);
    std::filesystem::create_symlink("/dev/null", dir / "COM3");

    const auto resolved = [](int index) {
        char out[256];
        int err = 0;
        return q417::resolve_port_path(index, out, sizeof out, &err) ? std::string(out)
                                                                     : std::string("(none)");
    };
    EXPECT_EQ(resolved(2), "COM3");
    EXPECT_EQ(resolved(4), "/dev/ttyS4");
    EXPECT_EQ(resolved(0), "/dev/ttyS0");
    EXPECT_EQ(SetPortDevice(2, "/dev/ttyUSB7"), 0);
    EXPECT_EQ(resolved(2), "/dev/ttyUSB7");
    // An empty string clears the binding just as a null pointer does, and the COM3 link is found
    // again.
    EXPECT_EQ(SetPortDevice(2, ""), 0);
    EXPECT_EQ(resolved(2), "COM3");
    EXPECT_EQ(SetPortDevice(2, "/dev/ttyUSB7"), 0);
    EXPECT_EQ(SetPortDevice(2, nullptr), 0);
    EXPECT_EQ(resolved(2), "COM3");
    // Indexes outside the port table, on either side, are refused with 1.
    EXPECT_EQ(SetPortDevice(16, "/dev/x"), 1);
    EXPECT_EQ(SetPortDevice(-1, "/dev/x"), 1);

    std::filesystem::current_path(old);
    std::filesystem::remove_all(dir);
}

TEST(PortNames, ANonTerminalDoesNotOpen) {
    DeviceParams r{};
    r.inQueueSize = 100;
    SetPtrs(&r, 0, nullptr);
    // /dev/null exists and can be opened, but it has no terminal settings. It must fail like the
    // missing path below and leave no valid handle behind.
    SetPortDevice(0, "/dev/null");
    EXPECT_EQ(q417::open_port(), 1);
    EXPECT_FALSE(q417::state.portHandles[0].valid());
    SetPortDevice(0, "/nonexistent/tty");
    EXPECT_EQ(q417::open_port(), 1);
    SetPortDevice(0, nullptr);
}

// A path longer than the resolver holds is refused as too long, never cut
// short to a prefix that may name another device.
TEST(PortNames, APathTooLongIsRefusedNotCut) {
    // The path is 4995 characters long, more than the 4096-byte output buffer. SetPortDevice
    // accepts it, and the refusal comes only when the path is resolved.
    const std::string longPath = "/dev/" + std::string(4990, 'x');
    ASSERT_EQ(SetPortDevice(3, longPath.c_str()), 0);
    char out[4096];
    int err = 0;
    EXPECT_FALSE(q417::resolve_port_path(3, out, sizeof out, &err));
    EXPECT_EQ(err, ENAMETOOLONG);
    // A refused path leaves an empty string, so a caller that misses the error can't open a
    // shortened name.
    EXPECT_STREQ(out, "");
    SetPortDevice(3, nullptr);

    char tiny[6];
    err = 0;
    // The default name needs 10 characters and a terminator, 11 bytes in all, so the length check
    // covers built names as well as those set by the caller.
    EXPECT_FALSE(q417::resolve_port_path(7, tiny, sizeof tiny, &err));  // "/dev/ttyS7"
    EXPECT_EQ(err, ENAMETOOLONG);
}

}  // namespace
