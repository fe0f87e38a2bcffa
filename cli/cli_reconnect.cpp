#include "cli_reconnect.h"

#include <algorithm>
#include <cstdio>

#include "cli_help.h"
#include "cli_mqtt.h"
#include "platform.h"
#include "port_wait.h"
#include "sign_on.h"

namespace q417cli {

namespace {

namespace platform = q417host::platform;
using Clock = std::chrono::steady_clock;
using q417host::PortWaitEnd;

// The longest sleep of the wait: the broker's batches, its reconnections
// and a changed password are seen at least this often.
constexpr std::chrono::milliseconds kSlice{1000};

// A sign-on to the port that came back, as the run's first one was made.
int16_t sign_on_again(Run& run, const platform::PortTarget& target,
                      q417host::SignOnFailure* failure) {
    const int16_t scanChan = run.rec.scanChan, pollChan = run.rec.pollChan;
    // In place: the library keeps the record's address.
    run.rec = q417host::sign_on_record(run.link);
    run.rec.scanChan = scanChan;
    run.rec.pollChan = pollChan;
    return q417host::sign_on(&run.rec, run.portPath, target.device, static_cast<int>(run.opt.debug),
                             failure);
}

}  // namespace

Reconnect wait_for_port_and_restart(Run& run, const std::string& tally, Clock::time_point runEnd,
                                    q417host::ScanStart* start) {
    // The node that went away may linger (held open elsewhere) until a new
    // one takes its name: failing to sign on there is no news.
    const std::string goneNode = q417host::device_identity(run.portPath);
    CloseDevice();
    std::fprintf(stderr, "q417cli: the port went away: %s (%s) after %s\n", run.portName.c_str(),
                 run.portDisplay.c_str(), tally.c_str());
    std::fprintf(stderr, "q417cli: waiting for %s to come back at %s (%s ends the run)\n",
                 run.portName.c_str(), run.portPath.c_str(), platform_help().stopRequests);
    if (run.mqtt != nullptr) run.mqtt->set_status("waiting: the port went away");

    q417host::PortWatch watch(run.portPath);
    std::string told;  // the last failure told, so that a repeated one is told once
    const auto tell = [&](const std::string& why, const std::string& status) {
        if (why == told) return;
        if (!goneNode.empty() && q417host::device_identity(run.portPath) == goneNode) return;
        told = why;
        std::fprintf(stderr, "q417cli: %s; waiting\n", why.c_str());
        if (run.mqtt != nullptr) run.mqtt->set_status(status);
    };
    bool afterFailure = false;  // the next try waits for a change first
    for (;;) {
        if (run.mqtt != nullptr) {
            if (!run.mqtt->fatal().empty()) return Reconnect::kBroker;
            run.mqtt->tick();
        }
        if (platform::stop_requested()) return Reconnect::kStopped;
        const auto now = Clock::now();
        if (now >= runEnd) return Reconnect::kTimeOver;
        const auto until = std::min(runEnd, now + kSlice);
        if (afterFailure) {
            if (watch.waitForChange(until) == PortWaitEnd::kStopped) return Reconnect::kStopped;
            afterFailure = false;
            continue;
        }
        const PortWaitEnd end = watch.waitUntilPresent(until);
        if (end == PortWaitEnd::kStopped) return Reconnect::kStopped;
        if (end == PortWaitEnd::kDeadline) continue;

        afterFailure = true;
        const platform::PortTarget target =
            platform::resolve_port(run.link.portIndex, run.portPath);
        if (target.systemConsole) {
            tell(run.portPath + " leads to " + target.device + ", the system console",
                 "waiting: " + run.portName + " leads to the system console");
            continue;
        }
        q417host::SignOnFailure failure;
        if (sign_on_again(run, target, &failure) != 0) {
            if (platform::stop_requested()) return Reconnect::kStopped;
            tell("sign-on to " + run.portName + " failed (status " +
                     std::to_string(failure.status) + ")" +
                     (failure.text.empty() ? "" : ": " + failure.text),
                 "waiting: sign-on to " + run.portName + " failed");
            continue;
        }
        *start = q417host::start_scan(&run.rec);
        if (!start->ok()) {
            CloseDevice();
            tell("the scan did not start again on " + run.portName,
                 "waiting: the scan did not start again");
            continue;
        }
        run.device = target.device;
        run.portDisplay = target.display;
        return Reconnect::kBack;
    }
}

void announce_back(Run& run, int64_t index, double gapSeconds) {
    std::fprintf(stderr,
                 "q417cli: %s is back online (%s): the scan goes on at index %lld, %.3f s after "
                 "the last record\n",
                 run.portName.c_str(), run.portDisplay.c_str(), static_cast<long long>(index),
                 gapSeconds);
    if (run.mqtt != nullptr) run.mqtt->set_status("online");
}

}  // namespace q417cli
