// q417cli: a command-line front end to libq417link. Checks every argument,
// signs on, runs the commands in order and closes the device; records scans
// to CSV or JSON Lines, line by line, and stops the instrument cleanly on
// Ctrl-C or a request to terminate. The options are in cli_options.h, the
// help in cli_help.h, the commands in cli_commands.h and the scan in
// cli_scan.h; what differs between Linux and Windows is in host/platform.h.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "cli_commands.h"
#include "cli_doctor.h"
#include "cli_help.h"
#include "cli_mqtt.h"
#include "cli_options.h"
#include "cli_run.h"
#include "platform.h"
#include "q417_version.h"
#include "q417link.h"
#include "sign_on.h"

namespace {

namespace platform = q417host::platform;
using platform::stop_requested;
using q417cli::Command;
using q417cli::kUsageLine;
using q417cli::Options;
using q417cli::Result;
using q417cli::Run;

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// The broker: its files and credentials are arguments too, checked before
// the port; then the connection, so that a wrong password, a refused
// connection or a TLS failure ends the run before the instrument is
// touched. nullptr with *exitCode set when the run ends here.
std::unique_ptr<q417cli::MqttPublisher> connect_broker(const Run& run, int* exitCode) {
    const Options& opt = run.opt;
    const auto usage = [&](const std::string& what) {
        std::fprintf(stderr, "q417cli: %s\n%s\n", what.c_str(), kUsageLine);
        *exitCode = kExitUsage;
        return nullptr;
    };
    if (!q417cli::mqtt_supported())
        return usage("--mqtt: this q417cli was built without MQTT support (libmosquitto)");
    const std::pair<const char*, const std::string*> files[] = {{"--mqtt-cafile", &opt.mqttCafile},
                                                                {"--mqtt-cert", &opt.mqttCert},
                                                                {"--mqtt-key", &opt.mqttKey}};
    for (const auto& [option, file] : files) {
        if (file->empty()) continue;
        FILE* f = std::fopen(file->c_str(), "rb");
        if (f == nullptr)
            return usage(std::string(option) + " " + *file + ": " + std::strerror(errno));
        std::fclose(f);
    }
    q417cli::MqttConfig cfg;
    const std::string why =
        q417cli::load_mqtt_credentials(opt.mqttAuth, std::getenv("Q417_MQTT_USERNAME"),
                                       std::getenv("Q417_MQTT_PASSWORD"), &cfg.credentials);
    if (!why.empty()) {
        return usage(opt.mqttAuth.empty() ? "--mqtt: " + why
                                          : "--mqtt-auth " + opt.mqttAuth + ": " + why);
    }
    cfg.url = opt.mqtt;
    cfg.caFile = opt.mqttCafile;
    cfg.certFile = opt.mqttCert;
    cfg.keyFile = opt.mqttKey;
    cfg.queueLimit = opt.mqttQueue;
    cfg.batchSeconds = opt.mqttBatch;
    cfg.clientId = q417cli::mqtt_client_id(platform::host_name(),
                                           opt.port.empty() ? run.portDisplay : opt.port);
    auto mqtt = std::make_unique<q417cli::MqttPublisher>(cfg);
    // A stop request while the broker is slow to answer ends the wait.
    platform::install_stop_handlers();
    const std::string refused = mqtt->connect(10000, [] { return stop_requested(); });
    if (!refused.empty()) {
        std::fprintf(stderr, "q417cli: %s\n", refused.c_str());
        *exitCode = stop_requested() ? platform::stop_exit_status() : kExitFailure;
        return nullptr;
    }
    return mqtt;
}

// What the broker has not taken yet goes now; its status says how the run
// ended. False when records were dropped or never confirmed.
bool finish_broker(Run& run, q417cli::MqttPublisher& mqtt, Result result) {
    if (result == Result::kFailed && run.failure.empty()) run.failure = "a command failed";
    const std::string status =
        result == Result::kFailed ? "failed: " + run.failure : std::string("stopped");
    const long undelivered = mqtt.finish(status, 5000);
    const long dropped = mqtt.dropped();
    if (dropped == 0 && undelivered == 0) return true;
    std::fprintf(stderr,
                 "q417cli: broker %s: %ld records dropped at the --mqtt-queue bound of %ld, %ld "
                 "not confirmed by the broker%s%s\n",
                 mqtt.broker().c_str(), dropped, run.opt.mqttQueue, undelivered,
                 "; every record is in ", run.output.name.c_str());
    return false;
}

int exit_status(Result result) {
    switch (result) {
        case Result::kOk:
            return stop_requested() ? platform::stop_exit_status() : kExitOk;
        case Result::kEndedBySignal:
            return kExitOk;
        case Result::kStopped:
            return platform::stop_exit_status();
        case Result::kFailed:
            return kExitFailure;
    }
    return kExitFailure;
}

}  // namespace

int main(int argc, char** argv) {
    Run run;
    const std::string error = q417cli::parse_arguments(argc, argv, &run.opt);
    if (!error.empty()) {
        std::fprintf(stderr, "q417cli: %s\n%s\n", error.c_str(), kUsageLine);
        return kExitUsage;
    }
    const Options& opt = run.opt;
    if (opt.help) {
        // In one write: a reader that stops at the first line it wants
        // (grep -q) then leaves no second write to end in SIGPIPE.
        static char helpBuffer[1 << 16];
        std::setvbuf(stdout, helpBuffer, _IOFBF, sizeof helpBuffer);
        std::fputs(q417cli::help_text().c_str(), stdout);
        return kExitOk;
    }
    if (opt.version) {
        std::printf("q417cli %s\n", Q417_VERSION);
        return kExitOk;
    }
    if (q417cli::is_doctor(opt)) return q417cli::run_doctor(opt);
    if (!opt.needsInstrument()) {
        std::fputs(platform::ports_listing().c_str(), stdout);
        return kExitOk;
    }

    run.portName = "COM" + std::to_string(opt.com);
    const platform::PortTarget target =
        platform::resolve_port(static_cast<int>(opt.com - 1), opt.port);
    run.portPath = target.path;
    run.portDisplay = target.display;
    run.device = target.device;
    if (target.systemConsole) {
        // The serial-port fallback of a COM name can land on the machine's
        // console; talking the instrument's protocol there helps no one.
        std::fprintf(stderr,
                     "q417cli: %s leads to %s, the system console: give the instrument's device "
                     "with --port PATH or a %s link here ('q417cli ports' lists the devices)\n%s\n",
                     run.portName.c_str(), run.device.c_str(), run.portName.c_str(), kUsageLine);
        return kExitUsage;
    }
    // The output file is the last argument to check: it must be writable
    // before the port is touched.
    q417cli::RunFile runFile;
    const std::string refused = q417cli::open_output(opt, run.portName, &runFile, &run.output);
    if (!refused.empty()) {
        std::fprintf(stderr, "q417cli: %s\n%s\n", refused.c_str(), kUsageLine);
        return kExitUsage;
    }

    std::unique_ptr<q417cli::MqttPublisher> mqtt;
    if (!opt.mqttUrl.empty()) {
        int exitCode = kExitOk;
        mqtt = connect_broker(run, &exitCode);
        if (!mqtt) {
            q417cli::drop_output(&run.output);
            return exitCode;
        }
        run.mqtt = mqtt.get();
    }

    platform::install_stop_handlers();
    q417host::LinkSettings& link = run.link;
    link.portIndex = static_cast<int>(opt.com - 1);
    link.baudCode = opt.baudCode;
    link.interval = opt.interval;
    link.avgCount = static_cast<int>(opt.avg);
    run.rec = q417host::sign_on_record(link);
    q417host::SignOnFailure failure;
    if (q417host::sign_on(&run.rec, opt.port, run.device, static_cast<int>(opt.debug), &failure) !=
        0) {
        std::fprintf(stderr,
                     "q417cli: sign-on to %s failed (status %d, %d failed sync tries)%s%s\n",
                     run.portName.c_str(), failure.status, failure.syncTries,
                     failure.text.empty() ? "" : ": ", failure.text.c_str());
        if (!failure.hint.empty())
            std::fprintf(stderr, "q417cli: hint: %s\n", failure.hint.c_str());
        q417cli::drop_output(&run.output);
        if (mqtt) mqtt->finish("failed: sign-on to " + run.portName + " failed", 5000);
        return stop_requested() ? platform::stop_exit_status() : kExitFailure;
    }
    if (!opt.quiet) {
        std::fprintf(stderr, "signed on to %s at %ld baud\n", run.portName.c_str(), opt.lineRate);
    }

    Result result = Result::kOk;
    for (const Command& cmd : opt.commands) {
        if (stop_requested()) {
            result = Result::kStopped;
            break;
        }
        result = q417cli::run_command(run, cmd);
        if (result != Result::kOk) break;
    }
    CloseDevice();
    std::fflush(stdout);
    bool closeFailed = false;
    if (!q417cli::close_output(&run.output)) {
        std::fprintf(stderr, "q417cli: cannot write to %s: %s\n", run.output.name.c_str(),
                     std::strerror(errno));
        closeFailed = true;
    }
    if (mqtt && !finish_broker(run, *mqtt, result)) return kExitFailure;
    if (closeFailed) return kExitFailure;
    return exit_status(result);
}
