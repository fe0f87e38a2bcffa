// The marked receive stream of a terminal turned back into the line's bytes.
#include "marked_input.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The two vectors run in step: bad[i] tells whether bytes[i] arrived with a line error.
struct Decoded {
    Bytes bytes;
    std::vector<bool> bad;
};

// Feeds the raw reads one after another through one decoder, in place.
Decoded decode(const std::vector<Bytes>& reads) {
    q417::MarkedInput input;
    Decoded d;
    // Each read is copied because decoding overwrites it in place. One decoder serves all reads,
    // so a sequence cut between two of them is carried over. A read may hold at most 64 bytes, the
    // size of the flag array.
    for (Bytes raw : reads) {
        bool bad[64] = {};
        const size_t n = input.decode(raw.data(), raw.size(), raw.data(), bad);
        EXPECT_LE(n, raw.size());
        for (size_t i = 0; i < n; ++i) {
            d.bytes.push_back(raw[i]);
            d.bad.push_back(bad[i]);
        }
    }
    return d;
}

TEST(MarkedInput, SequencesBecomeTheLineBytes) {
    struct Case {
        const char* name;
        std::vector<Bytes> reads;
        Bytes bytes;
        std::vector<bool> bad;
    };
    // 0xFF opens a sequence: a second 0xFF makes one good data byte, and 0x00 marks the next byte
    // as bad, so 0xFF 0x00 0x41 becomes a bad 0x41. Any other byte after 0xFF is kept but flagged.
    const Case cases[] = {
        {"plain bytes pass", {{0x34, 0x12, 0x00}}, {0x34, 0x12, 0x00}, {false, false, false}},
        {"doubled 0xFF is one data byte", {{0xFF, 0xFF, 0x01}}, {0xFF, 0x01}, {false, false}},
        {"framing or parity error",
         {{0x10, 0xFF, 0x00, 0x41, 0x20}},
         {0x10, 0x41, 0x20},
         {false, true, false}},
        {"break", {{0xFF, 0x00, 0x00}}, {0x00}, {true}},
        {"cut after 0xFF", {{0x41, 0xFF}, {0xFF, 0x42}}, {0x41, 0xFF, 0x42}, {false, false, false}},
        {"cut in a marked byte", {{0xFF}, {0x00}, {0x43}}, {0x43}, {true}},
        {"no sequence after 0xFF", {{0xFF, 0x43, 0x44}}, {0x43, 0x44}, {true, false}},
        {"four all-ones bytes",
         {{0xFF, 0xFF, 0xFF}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
         {0xFF, 0xFF, 0xFF, 0xFF},
         {false, false, false, false}},
    };
    for (const Case& c : cases) {
        const Decoded d = decode(c.reads);
        EXPECT_EQ(d.bytes, c.bytes) << c.name;
        EXPECT_EQ(d.bad, c.bad) << c.name;
    }
}

TEST(MarkedInput, HoldsAnUnfinishedSequenceUntilReset) {
    q417::MarkedInput input;
    uint8_t raw[2] = {0xFF, 0x00};
    bool bad[2] = {};
    // Neither byte can be given out yet, as the damaged byte itself is still to come.
    EXPECT_EQ(input.decode(raw, 2, raw, bad), 0u);
    EXPECT_EQ(input.held(), 2u);
    input.reset();
    EXPECT_EQ(input.held(), 0u);
    uint8_t next[1] = {0x41};
    // Without the reset this 0x41 would complete the held 0xFF 0x00 and come out flagged.
    EXPECT_EQ(input.decode(next, 1, next, bad), 1u);
    EXPECT_FALSE(bad[0]);  // after a purge the sequence is forgotten
}

}  // namespace
