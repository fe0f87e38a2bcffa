// Reads a fuzz input front to back as a script. Once the input is used up
// every read gives zeros, so any input is a complete script.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace q417fuzz {

class FuzzInput {
  public:
    FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool done() const { return pos_ >= size_; }

    uint8_t byte() { return done() ? 0 : data_[pos_++]; }

    std::vector<uint8_t> bytes(size_t n) {
        std::vector<uint8_t> out;
        for (size_t i = 0; i < n && !done(); ++i) out.push_back(byte());
        return out;
    }

    template <typename T>
    T raw() {
        uint8_t b[sizeof(T)] = {};
        for (auto& x : b) x = byte();
        T v;
        std::memcpy(&v, b, sizeof v);
        return v;
    }

    // Mostly one of the usual values; a selector byte of 0xF0 or more takes
    // the value's raw bytes from the input instead, so odd values occur too.
    template <typename T>
    T pick(std::initializer_list<T> usual) {
        const uint8_t s = byte();
        if (s >= 0xF0) return raw<T>();
        return usual.begin()[s % usual.size()];
    }

  private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

}  // namespace q417fuzz
