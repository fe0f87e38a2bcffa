// Replies the virtual instrument never gives (it always forms its check bytes
// correctly), played by a minimal scripted instrument on a pseudo-terminal.
#include <poll.h>

#include <atomic>
#include <thread>

#include "lib_fixture.h"
#include "pty_pair.h"

namespace q417test {
namespace {

// Answers synchronisation and the speed code, and answers each digital-input
// command with the next scripted reply.
class ScriptedInstrument {
  public:
    explicit ScriptedInstrument(std::vector<Bytes> digInReplies)
        : replies_(std::move(digInReplies)), thread_([this] { run(); }) {}
    ~ScriptedInstrument() {
        stop_ = true;
        thread_.join();
    }
    const PtyPair& pty() const { return pty_; }

  private:
    void run() {
        Bytes pending;
        size_t next = 0;
        while (!stop_) {
            pollfd p{pty_.master(), POLLIN, 0};
            if (poll(&p, 1, 20) <= 0 || (p.revents & POLLIN) == 0) continue;
            uint8_t buf[64];
            const ssize_t n = ::read(pty_.master(), buf, sizeof buf);
            if (n <= 0) continue;
            pending.insert(pending.end(), buf, buf + n);
            for (;;) {
                if (pending.empty()) break;
                const uint8_t b = pending[0];
                if (b == 0) {
                    pty_.write({3});
                    pending.erase(pending.begin());
                } else if (b == 136) {
                    if (pending.size() < 2) break;
                    pty_.write({pending[1]});
                    pending.erase(pending.begin(), pending.begin() + 2);
                } else {
                    if (pending.size() < 3) break;
                    if (b == 142 && next < replies_.size()) pty_.write(replies_[next++]);
                    pending.erase(pending.begin(), pending.begin() + 3);
                }
            }
        }
    }

    PtyPair pty_;
    std::vector<Bytes> replies_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(ScriptedInstrumentTest, DigitalInputCheckByteMustBeTheFrameSum) {
    ScriptedInstrument instrument({{142, 16, 159}, {142, 200, 86}});
    ASSERT_TRUE(instrument.pty().ok());
    Library lib;
    ASSERT_TRUE(lib.load());
    ASSERT_EQ(lib.SetPortDevice(0, instrument.pty().slavePath().c_str()), 0);
    DeviceParams rec = default_record();
    ASSERT_EQ(lib.SetPtrs(&rec, 0, nullptr), 1);
    ASSERT_EQ(lib.SignOn(1, 0), 0);  // synchronise only: the timing is derived

    rec.lastDigInp = 33;
    EXPECT_EQ(lib.GetDigIn(142), 1);  // 142 + 16 = 158, not 159
    EXPECT_EQ(rec.lastDigInp, 33);
    EXPECT_EQ(lib.GetDigIn(142), 0);
    EXPECT_EQ(rec.lastDigInp, 200);
}

}  // namespace
}  // namespace q417test
