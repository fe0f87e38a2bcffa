// End-to-end fixture: the built libq417link.so loaded afresh with dlopen for
// every test, a virtual instrument on its own pseudo-terminal bound as port
// index 0, and a fresh temporary directory as the current directory (where
// the library writes debug.txt).
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "demo_record.h"
#include "loaded_library.h"
#include "q417link.h"
#include "virtual_instrument.h"

namespace q417test {

using Bytes = std::vector<uint8_t>;

// The built library under test.
class Library : public LoadedLibrary {
  public:
    bool load() { return LoadedLibrary::load(Q417LINK_PATH); }
};

// The demonstration program's built-in record, with a one-reading average.
inline DeviceParams default_record() {
    return q417support::demo_record();
}

inline std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
        ++n;
    return n;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The frame of a command packet.
inline Bytes packet(int first, int second) {
    const auto a = static_cast<uint8_t>(first & 0xFF);
    const auto b = static_cast<uint8_t>(second & 0xFF);
    return {a, b, static_cast<uint8_t>((a + b) & 0xFF)};
}

// Polls a condition of the host side (the library's view of the port) until
// it holds or the deadline passes; waits in short sleeps, never a fixed one.
inline bool eventually(const std::function<bool()>& pred, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

inline int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 since)
        .count();
}

class ApiTest : public ::testing::Test {
  protected:
    // Tests that need line timing or other start-up settings override this.
    virtual q417sim::SimOptions simOptions() {
        q417sim::SimOptions o;
        o.pacing = false;
        return o;
    }

    void SetUp() override {
        char templ[] = "/tmp/q417api-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir_ = templ;
        previousDir_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_);

        sim_ = std::make_unique<q417sim::VirtualInstrument>(simOptions());
        ASSERT_TRUE(sim_->start());
        ASSERT_TRUE(lib.load()) << dlerror();
        ASSERT_EQ(lib.SetPortDevice(0, sim_->slavePath().c_str()), 0);
        rec = default_record();
        std::fill(std::begin(advice), std::end(advice), '\0');
        ASSERT_EQ(lib.SetPtrs(&rec, 0, advice), 1);
    }

    void TearDown() override {
        lib.unload();
        if (sim_) sim_->stop();
        sim_.reset();
        std::error_code ec;
        std::filesystem::current_path(previousDir_, ec);
        std::filesystem::remove_all(dir_, ec);
    }

    q417sim::VirtualInstrument& sim() { return *sim_; }

    // A full sign-on that must succeed; leaves the trace empty once the
    // instrument has taken the last packet (the working-channel select).
    void signOn(uint8_t debugLevel = 0) {
        sim().clearTrace();
        ASSERT_EQ(lib.SignOn(0, debugLevel), 0);
        ASSERT_TRUE(sim().waitUntil(
            [&] { return packetsOf(q417sim::TracePacket::Dir::HostToSim, "channel").size() >= 3; },
            3000));
        sim().clearTrace();
    }

    // What the host has sent since the trace was cleared, once at least n
    // bytes have reached the instrument (a command without a reply returns
    // before the instrument has read it).
    Bytes sentBytes(size_t n) {
        sim().waitForHostBytes(n, 3000);
        return sim().hostBytes();
    }

    std::string debugPath() const { return dir_ + "/debug.txt"; }
    std::string debugText() const { return read_text(debugPath()); }
    bool debugExists() const { return std::filesystem::exists(debugPath()); }

    // The bytes of every packet of one kind and direction in the trace.
    std::vector<Bytes> packetsOf(q417sim::TracePacket::Dir dir, const std::string& kind) {
        std::vector<Bytes> out;
        for (const auto& p : sim().trace())
            if (p.dir == dir && p.kind == kind) out.push_back(p.bytes);
        return out;
    }

    Library lib;
    DeviceParams rec{};
    char advice[64] = {};
    std::string dir_;

  private:
    std::filesystem::path previousDir_;
    std::unique_ptr<q417sim::VirtualInstrument> sim_;
};

}  // namespace q417test
