// The --help texts of the Linux build: devices under /dev, stop signals.
#include "cli_help.h"

namespace q417cli {

namespace {

// Filled by position, in the order of PlatformHelp's members. All six are const char*, so two
// swapped blocks would still compile and only show up in the printed text. Each block ends in a
// newline except stopRequests, which help_text() sets in the middle of a line; stopParagraph
// starts in mid-sentence for the same reason.
const PlatformHelp kHelp = {
    // portOptions
    "  --com N            port COM<N>, 1..16 (default 1)\n"
    "  --port PATH        the device of that port, e.g. /dev/ttyUSB0 (default: a\n"
    "                     COM<N> entry in the current directory, else /dev/ttyS<N-1>)\n",
    // portsCommand
    "  ports              the serial devices present and where each COM<n> name\n"
    "                     leads; opens no device and needs no instrument\n",
    // stopRequests
    "Ctrl-C or SIGTERM",
    // stopParagraph
    "  flushed as it arrives. Writing to a file or a pipe with a terminal on stderr\n"
    "  shows a progress line. Ctrl-C or SIGTERM stops the instrument, writes the\n"
    "  records that have arrived and closes the device.\n",
    // exitStatus
    "  0    success, also a --continuous scan ended by Ctrl-C or SIGTERM\n"
    "  1    the instrument, the port or the output failed (the cause is printed);\n"
    "       for doctor: something needs fixing\n"
    "  2    a bad argument\n"
    "  130  cut short by Ctrl-C (SIGINT); 143 by SIGTERM\n",
    // examples
    "  q417cli ports\n"
    "  q417cli --port /dev/ttyUSB0 info\n"
    "  q417cli doctor --port /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K-if00-port0\n"
    "  q417cli --interval 0.1 scan --time 60 -o run.csv\n"
    "  q417cli scan --continuous --format jsonl | tee run.jsonl\n"
    "  q417cli --port /dev/ttyUSB0 --output-dir /var/lib/q417 \\\n"
    "          --mqtt mqtt://broker.lab/lab/q417/ttyUSB0 scan --continuous\n",
};

}  // namespace

// The reference stays valid for the whole run, as kHelp and its literals have static storage.
const PlatformHelp& platform_help() {
    return kHelp;
}

// The same path as in the --port line above, so messages and help agree.
const char* example_device() {
    return "/dev/ttyUSB0";
}

}  // namespace q417cli
