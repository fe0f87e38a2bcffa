// A started instrument with a host port open on it, and the exchanges that
// several tests need to bring it into shape.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host_side.h"
#include "virtual_instrument.h"

namespace simtest {

using Bytes = std::vector<uint8_t>;

// Starts an instrument, opens a host port on its pty and walks the two through the sign-on steps
// that tests build on. A test calls startSim first, then syncAndSpeed, modeLoad and intervalLoad
// in that order, because each step relies on the state the one before it leaves. The helpers check
// with ASSERT, which ends only the helper, so a test runs on after a failed step. The remaining
// methods read the instrument's trace or decode a reply.
class SimTest : public ::testing::Test {
  protected:
    static q417sim::SimOptions fast() {
        q417sim::SimOptions o;
        o.pacing = false;
        return o;
    }

    void startSim(const q417sim::SimOptions& options = fast(), speed_t speed = B9600) {
        sim = std::make_unique<q417sim::VirtualInstrument>(options);
        ASSERT_TRUE(sim->start());
        ASSERT_TRUE(host.open(sim->slavePath(), speed));
        // The instrument holds its replies until the port is raw, so tests begin only once it has
        // seen that.
        ASSERT_TRUE(sim->waitUntil(
            [&] {
                auto s = sim->state();
                return s.hostPresent && s.hostRaw;
            },
            2000));
    }

    void TearDown() override {
        host.close();
        // A test that failed before starting has no instrument.
        if (sim) sim->stop();
    }

    void syncAndSpeed(uint8_t code = 0) {
        ASSERT_EQ(host.exchange({0}, 1), Bytes{3});
        host.sendByte(136);
        host.sendByte(code);
        ASSERT_EQ(host.read(1, 2000), Bytes{code});
    }

    void modeLoad(uint8_t hi, uint8_t mid, uint8_t cycles, uint8_t reload, uint8_t divide) {
        // The packets follow the zero at once; a pause here would turn it into a sync. Only the
        // first three mode bytes are echoed.
        host.sendByte(0);
        host.sendPacket(hi, mid);
        host.sendPacket(cycles, reload);
        host.sendPacket(divide, 0);
        host.sendPacket(0, 0);
        ASSERT_EQ(host.read(3, 2000), (Bytes{hi, mid, cycles}));
    }

    void intervalLoad(uint32_t ticks) {
        // Ticks go out as 24 bits, low byte first: 4799 is sent as 0xBF, 0x12, 0. Nothing is
        // echoed, so the state shows when the load is done.
        host.sendPacket(uint8_t(ticks), uint8_t(ticks >> 8));
        host.sendPacket(uint8_t(ticks >> 16), 1);
        for (int i = 0; i < 3; ++i) host.sendPacket(1, 1);
        ASSERT_TRUE(sim->waitUntil([&] { return sim->state().protocolState == "idle"; }, 2000));
        ASSERT_EQ(sim->state().intervalTicks, ticks);
    }

    void signOn(uint32_t ticks = 4799) {
        syncAndSpeed(0);
        modeLoad(0x00, 0x30, 2, 96, 0);
        intervalLoad(ticks);
    }

    // Waits until the instrument has taken in and classified every byte the
    // host has written so far.
    bool waitTaken(size_t hostByteCount, int timeoutMs = 2000) {
        return sim->waitForHostBytes(hostByteCount, timeoutMs);
    }

    std::vector<std::string> hostKinds() const {
        std::vector<std::string> kinds;
        for (const auto& p : sim->trace())
            if (p.dir == q417sim::TracePacket::Dir::HostToSim) kinds.push_back(p.kind);
        return kinds;
    }

    std::optional<q417sim::TracePacket> lastPacket(const std::string& kind) const {
        const auto all = sim->trace();
        // Searches from the newest entry in either direction of traffic, so replies are found too.
        for (auto it = all.rbegin(); it != all.rend(); ++it)
            if (it->kind == kind) return *it;
        return std::nullopt;
    }

    static uint32_t countOf(const Bytes& reply) {
        uint32_t v = 0;
        // Skips the command byte and reads low byte first: 129, 0xFE, 0x99, 0x19 gives 1677822. A
        // reply without data gives 0.
        for (size_t i = 1; i < reply.size(); ++i) v |= uint32_t(reply[i]) << (8 * (i - 1));
        return v;
    }

    std::unique_ptr<q417sim::VirtualInstrument> sim;
    HostSide host;
};

}  // namespace simtest
