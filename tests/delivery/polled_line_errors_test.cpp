// A polled reply that holds a byte the receiver got with a line error, or
// that spans bytes it lost, fails with the documented status and never
// becomes a reading; the next request is answered in step again.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "demo_record.h"
#include "link_internal.h"
#include "port_memory.h"

namespace {

namespace memport = q417::memport;
using Bytes = std::vector<uint8_t>;

constexpr int64_t kCharUs = 1042;
constexpr int64_t kConversionUs = 16667;

enum class Fault { kNone, kGarbled, kLost };

// The instrument's answer to the conversion request, with one byte of it
// bent; and the echo of the lone byte that fences a failed exchange.
class Instrument {
  public:
    Instrument() {
        memport::on_write([this](const uint8_t* data, size_t n) {
            if (n == 3 && data[0] == 129) answer();
            if (n == 1) memport::feed_after(3 * kCharUs, {data[0]});
        });
    }
    ~Instrument() { memport::on_write(nullptr); }

    void bend(Fault fault, int byte) {
        fault_ = fault;
        byte_ = byte;
    }
    Bytes reply = {129, 0x34, 0xFF, 0x12};

  private:
    void answer() {
        int64_t t = memport::now_us() + 3 * kCharUs + kConversionUs;
        for (size_t i = 0; i < reply.size(); ++i) {
            t += kCharUs;
            const bool bent = static_cast<int>(i) == byte_;
            if (bent && fault_ == Fault::kLost) {
                memport::lose_at(t, 1);
                memport::feed_at(t, {reply[i]});
            } else if (bent && fault_ == Fault::kGarbled) {
                memport::feed_line_error_at(t, reply[i], memport::LineError::kFraming);
            } else {
                memport::feed_at(t, {reply[i]});
            }
        }
        fault_ = Fault::kNone;  // only the next reply
    }
    Fault fault_ = Fault::kNone;
    int byte_ = -1;
};

class PolledLineErrors : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        memport::fresh_library();
        memport::mark_line_errors(GetParam());
        rec_ = q417support::demo_record();
        std::memset(advice_, 0, sizeof advice_);
        ASSERT_EQ(SetPtrs(&rec_, 0, advice_), 1);
        ASSERT_EQ(q417::open_port(), 0);
        q417::set_timing();
    }
    void TearDown() override { memport::unload(); }

    DeviceParams rec_{};
    char advice_[64] = {};
};

TEST_P(PolledLineErrors, ABadOrLostByteFailsTheReadingAndTheNextOneIsRight) {
    Instrument instrument;
    ASSERT_EQ(q417::GetSubConversion(), 0);
    const int32_t good = 0x12FF34;  // a byte of all ones arrives intact
    ASSERT_EQ(rec_.lastCount, good);
    struct Case {
        Fault fault;
        int byte;
        int16_t status;
    };
    const Case cases[] = {
        {Fault::kGarbled, 0, 1}, {Fault::kGarbled, 1, 2}, {Fault::kGarbled, 3, 2},
        {Fault::kLost, 0, 1},    {Fault::kLost, 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fault == Fault::kLost ? "lost" : "garbled") + " byte " +
                     std::to_string(c.byte));
        rec_.lastCount = -5;
        std::memset(advice_, 0, sizeof advice_);
        instrument.bend(c.fault, c.byte);
        EXPECT_EQ(q417::GetSubConversion(), c.status);
        EXPECT_EQ(rec_.lastCount, -5);
        if (c.status == 1) {
            EXPECT_STREQ(advice_, "Consider lowering BAUD rate");
        }
        EXPECT_EQ(q417::GetSubConversion(), 0);
        EXPECT_EQ(rec_.lastCount, good);
    }
}

INSTANTIATE_TEST_SUITE_P(Marking, PolledLineErrors, ::testing::Bool(), [](const auto& info) {
    return info.param ? std::string("MarkedByThePort") : std::string("InTheErrorMask");
});

}  // namespace
