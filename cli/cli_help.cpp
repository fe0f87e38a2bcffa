/*
 * Puts together the text of --help and holds the usage line shown after an argument error. The
 * options and commands common to all platforms are literals here; the device paths, stop requests,
 * exit statuses and examples come from platform_help(), which each platform's own source defines.
 * help_text() joins the two in reading order, so a platform part has to fit the lines around it.
 * Nothing is printed here: the caller gets a string.
 */
#include "cli_help.h"

namespace q417cli {

// A const object at namespace scope is local to its file by default in C++; the extern declaration
// in cli_help.h, included above, is what lets other files link to this one. It has no newline at
// its end, unlike the lines of the help text.
const char kUsageLine[] = "usage: q417cli [options] [command [args]]... (q417cli --help for more)";

// Builds the text anew on each call. The limits and defaults in it, such as 1..102 readings or the
// queue of 216000 records, are plain words and not read from the code that checks the arguments,
// so a change there has to be repeated here. Descriptions start at column 21 after the option or
// command, in the platform parts too; "--mqtt-cafile FILE" reaches column 20 and so has its
// description on the next line.
std::string help_text() {
    // A reference is enough, since the parts are only read while the string is being built.
    const PlatformHelp& p = platform_help();
    // The first block is made a std::string because two const char pointers cannot be added; from
    // there each + appends to a string. Platform parts bring their own line ends, except
    // stopRequests: "record until " + "Ctrl-C or SIGTERM" + "\n" completes one line. stopParagraph
    // continues the sentence that stops at "written and", and the "\n" after it makes the blank
    // line before "Exit status:". As a check on the wording of scan --time: at an interval of 0.1,
    // 60 seconds cover index 0 to 599, as index 600 has t_s 60, which is not below 60.
    return std::string(
               "Usage: q417cli [OPTION]... [COMMAND [ARGUMENT]...]...\n"
               "Signs on to the Q417 data-acquisition instrument, runs the commands in order\n"
               "and closes the device. Without a command it runs: version checksum read 3.\n"
               "Every argument is checked before the port is opened.\n"
               "\n"
               "Options:\n") +
           p.portOptions +
           "  --baud RATE        line rate 9600, 4800, 2400, 1200, 600 or 300 (default 9600)\n"
           "  --avg N            readings in the running average, 1..102 (default 1)\n"
           "  --interval S       scan interval in seconds (default 1); the instrument runs\n"
           "                     whole ticks of its scan timer (1/4800 s at 9600 baud)\n"
           "  --debug LEVEL      0 none, 1 write debug.txt, 2 with the port trace (default 0)\n"
           "  --format FORMAT    scan records as csv (default) or jsonl\n"
           "  -o, --output FILE  write the scan records to FILE (default: standard output);\n"
           "                     an existing FILE is replaced\n"
           "  --output-dir DIR   write the scan records to a new file in DIR named by the\n"
           "                     port and the UTC start time (ttyUSB0-20261226T031500Z.csv,\n"
           "                     -1, -2, ... added on a clash); never replaces a file.\n"
           "                     A missing DIR is made with its parents.\n"
           "  --reconnect        a scan whose port goes away (the adapter unplugged) waits\n"
           "                     for it to come back under the same name (the --port\n"
           "                     path, a by-id or COM<N> link), signs on again and goes\n"
           "                     on into the same output: the outage is a gap in index\n"
           "                     and t_s, its slots counted lost. Without it such a scan\n"
           "                     ends with status 1\n"
           "  --mqtt URL         also publish the scan to an MQTT broker, URL\n"
           "                     mqtt://HOST[:PORT]/PREFIX or mqtts://HOST[:PORT]/PREFIX:\n"
           "                     each record (a JSON Lines object) at QoS 1 to\n"
           "                     PREFIX/records, the metadata and the host name retained\n"
           "                     to PREFIX/meta (at the end again, with the records\n"
           "                     written and lost), the status (online, stopped, failed:\n"
           "                     REASON, waiting: REASON with --reconnect; the last will\n"
           "                     offline) retained to PREFIX/status\n"
           "  --mqtt-batch S     one message per S seconds, a JSON array of the records\n"
           "  --mqtt-queue N     records held while the broker is away, at most (default\n"
           "                     216000, an hour at the shortest interval); beyond it\n"
           "                     records are dropped from the broker's stream, counted,\n"
           "                     and the run ends with status 1 (the file has them all)\n"
           "  --mqtt-auth FILE   user name and password from FILE (lines username=NAME and\n"
           "                     password=SECRET; only its owner may read it); else from\n"
           "                     Q417_MQTT_USERNAME and Q417_MQTT_PASSWORD\n"
           "  --mqtt-cafile FILE\n"
           "                     the CA certificate(s) that signed the broker's (mqtts;\n"
           "                     default: the system's)\n"
           "  --mqtt-cert FILE   a client certificate for mqtts (PEM), with --mqtt-key\n"
           "  --mqtt-key FILE    the private key of --mqtt-cert's certificate (PEM)\n"
           "  -q, --quiet        no sign-on line and no progress display\n"
           "  -h, --help         show this text and exit\n"
           "  -V, --version      show the version and exit\n"
           "\n"
           "Commands:\n"
           "  info               version, checksum, calibration, timing, port and device\n" +
           p.portsCommand +
           "  doctor             checks what keeps a serial instrument from working here\n"
           "                     and prints the fix for each finding; signs on (version,\n"
           "                     check sum) only to a device given with --port\n"
           "  read [N]           N polled readings on the polling channel, in mV\n"
           "  chan C             polling channel 0, 1, 6 (reference) or 7 (zero)\n"
           "  scan --samples N   record N scan records (a lost one does not count)\n"
           "  scan --time S      record S seconds of instrument time: the records with\n"
           "                     t_s below S (scan S is the same)\n"
           "  scan --continuous  record until " +
           p.stopRequests +
           "\n"
           "  scanchan C         the channel a scan records (default 0)\n"
           "  cal                system calibration\n"
           "  digout V           digital output byte 0..255\n"
           "  digin              digital input byte\n"
           "  dac OUT VOLTS      analog output 1 or 2, 0..5 V\n"
           "  version            the instrument's version byte\n"
           "  checksum           compare the instrument's check byte\n"
           "  echo [N]           N echo tests\n"
           "\n"
           "Scan records:\n"
           "  CSV has '#' lines with the start time (ISO 8601, UTC), the port and device,\n"
           "  the line rate, the interval the instrument runs, the scan channel and the\n"
           "  instrument's version; then the header index,t_s,count,millivolts and one row\n"
           "  per record. index is the record's slot, the scan intervals since the start\n"
           "  (0 for the first record), and t_s = index x interval, the instrument's time\n"
           "  since the start: a record lost on the line is a missing index, and the\n"
           "  records after it keep their times. The end of the run says how many records\n"
           "  were written and how many lost. JSON Lines has the same keys, one object\n"
           "  per record, the metadata in the first object. Each record is written and\n" +
           p.stopParagraph +
           "\n"
           "Exit status:\n" +
           p.exitStatus +
           "\n"
           "Examples:\n" +
           p.examples;
}

}  // namespace q417cli
