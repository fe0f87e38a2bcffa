// What q417cli says about itself: --help, the usage line that follows an
// argument error, and the parts of both that name the platform's devices
// and stop requests (cli_help_posix.cpp, cli_help_win32.cpp).
#pragma once

#include <string>

namespace q417cli {

extern const char kUsageLine[];

// The --help text.
std::string help_text();

// The parts of --help that differ between platforms. Each is one or more
// whole lines ending in '\n', except stopRequests (a phrase).
struct PlatformHelp {
    const char* portOptions;    // the --com and --port lines
    const char* portsCommand;   // the lines of the `ports` command
    const char* stopRequests;   // "Ctrl-C or SIGTERM": what ends a --continuous scan
    const char* stopParagraph;  // the end of "Scan records:": what a stop does
    const char* exitStatus;     // the lines of "Exit status:"
    const char* examples;       // the "Examples:" lines
};
const PlatformHelp& platform_help();

// A device path for messages such as "--port: needs a device path, e.g. ...".
const char* example_device();

}  // namespace q417cli
