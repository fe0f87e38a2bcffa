// The --help texts of the Windows build: COM<n> device names, console stop
// requests.
#include "cli_help.h"

namespace q417cli {

namespace {

// The initialisers fill PlatformHelp by position, so their order must follow its members; the
// short labels only name the slot. Neighbouring literals join into one string until a comma ends
// the field, so a lost comma would merge two texts. Backslashes are doubled for the compiler: the
// examples print \\.\COM12.
const PlatformHelp kHelp = {
    // portOptions
    "  --com N            port COM<N>, 1..16 (default 1): opens \\\\.\\COM<N>, the\n"
    "                     record's comPort N-1\n"
    "  --port PATH        the device of that port instead, e.g. \\\\.\\COM12 (a port\n"
    "                     beyond COM16) or a USB adapter's device name\n",
    // portsCommand
    "  ports              the COM ports present and the device each COM<n> name\n"
    "                     leads to; opens no device and needs no instrument\n",
    // stopRequests
    "Ctrl-C or Ctrl-Break",
    // stopParagraph
    "  flushed as it arrives. Writing to a file or a pipe with a console on stderr\n"
    "  shows a progress line. Ctrl-C, Ctrl-Break or closing the console window\n"
    "  stops the instrument, writes the records that have arrived and closes the\n"
    "  device. Text ends its lines with CR LF, as Windows text files do.\n",
    // exitStatus
    "  0    success, also a --continuous scan ended by Ctrl-C or Ctrl-Break\n"
    "  1    the instrument, the port or the output failed (the cause is printed);\n"
    "       for doctor: something needs fixing\n"
    "  2    a bad argument\n"
    "  130  cut short by Ctrl-C or Ctrl-Break; 143 by the console window closing,\n"
    "       logoff or shutdown\n",
    // examples
    "  q417cli ports\n"
    "  q417cli --port \\\\.\\COM12 info\n"
    "  q417cli --interval 0.1 scan --time 60 -o run.csv\n"
    "  q417cli scan --continuous --format jsonl -o run.jsonl\n",
};

}  // namespace

// Hands out a reference to the constant above, which lives until the program ends, so callers may
// keep it without copying.
const PlatformHelp& platform_help() {
    return kHelp;
}

// parse_arguments puts this name into the message for a --port without a path. It is a literal, so
// the caller must not free it.
const char* example_device() {
    return "\\\\.\\COM12";
}

}  // namespace q417cli
