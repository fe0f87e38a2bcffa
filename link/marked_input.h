// The receive stream of a terminal that marks line errors (termios INPCK
// and PARMRK): a byte received with a framing or parity error arrives as
// 0xFF 0x00 and the byte, a break as 0xFF 0x00 0x00, and a real 0xFF as
// 0xFF 0xFF. MarkedInput turns that back into the bytes the line carried,
// each with a flag for a line error. A sequence cut between two reads is
// held until the rest comes. Pure: no I/O.
#pragma once

#include <cstddef>
#include <cstdint>

namespace q417 {

class MarkedInput {
  public:
    // Decodes n raw bytes: out[i] and bad[i] for i below the count returned,
    // which is at most n (each byte out takes at least one in), so `out` may
    // be `raw` itself.
    size_t decode(const uint8_t* raw, size_t n, uint8_t* out, bool* bad) {
        size_t k = 0;
        for (size_t i = 0; i < n; ++i) {
            const uint8_t c = raw[i];
            switch (state_) {
                case State::kPlain:
                    if (c == 0xFF) {
                        state_ = State::kEscape;
                    } else {
                        emit(c, false, out, bad, &k);
                    }
                    break;
                case State::kEscape:
                    if (c == 0xFF) {
                        state_ = State::kPlain;
                        emit(0xFF, false, out, bad, &k);
                    } else if (c == 0x00) {
                        state_ = State::kMarked;
                    } else {
                        // No sequence the terminal makes: nothing to trust.
                        state_ = State::kPlain;
                        emit(c, true, out, bad, &k);
                    }
                    break;
                case State::kMarked:
                    state_ = State::kPlain;
                    emit(c, true, out, bad, &k);
                    break;
            }
        }
        return k;
    }

    // Raw bytes held for the rest of a sequence.
    size_t held() const { return state_ == State::kPlain ? 0 : (state_ == State::kEscape ? 1 : 2); }
    void reset() { state_ = State::kPlain; }

  private:
    enum class State { kPlain, kEscape, kMarked };

    static void emit(uint8_t c, bool isBad, uint8_t* out, bool* bad, size_t* k) {
        out[*k] = c;
        bad[*k] = isBad;
        ++*k;
    }

    State state_ = State::kPlain;
};

}  // namespace q417
