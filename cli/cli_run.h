// One run of q417cli: its options, the record it signs on with, the port,
// where the scan records go, and how each command ended. Shared by the
// commands (cli_commands.cpp), the scan (cli_scan.cpp) and main.
#pragma once

#include <string>

#include "cli_options.h"
#include "cli_output.h"
#include "q417link.h"
#include "sign_on.h"

namespace q417cli {

class MqttPublisher;

struct Run {
    Options opt;
    q417host::LinkSettings link;  // what the record is signed on with
    DeviceParams rec{};
    std::string portName;     // COM1
    std::string portPath;     // the name the port is opened by: COM1, /dev/ttyUSB0
    std::string portDisplay;  // ./COM1 -> /dev/pts/3
    std::string device;       // /dev/pts/3
    Output output;
    MqttPublisher* mqtt = nullptr;  // with --mqtt
    std::string failure;            // why the run failed, for the broker's status
};

enum class Result { kOk, kFailed, kStopped, kEndedBySignal };

// "q417cli: WHAT failed (status N)" on stderr, and kFailed; with the run,
// also the reason the broker's status gives.
Result failed(const char* what, int status);
Result failed(Run& run, const char* what, int status);

}  // namespace q417cli
