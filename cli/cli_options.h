// The q417cli command line, parsed and checked in full before anything
// touches a port: every value is range-checked, every command's arguments
// are read, and a bad argument comes back as one message naming it.
#pragma once

#include <string>
#include <vector>

#include "cli_mqtt_config.h"
#include "record_format.h"

namespace q417cli {

struct ScanRequest {
    enum class Mode { kNone, kSamples, kTime, kContinuous };
    Mode mode = Mode::kNone;
    // kSamples: the records to write; kTime, once the interval is known: the
    // slots the time holds (the records with an index below it are written).
    long samples = 0;
    double seconds = 0.0;  // kTime: instrument time asked for
};

struct Command {
    std::string name;  // read, chan, scan, scanchan, cal, digout, digin, dac,
                       // version, checksum, echo, info, ports, doctor
    long number = 0;   // read/echo count, channel, digout value, dac output
    double value = 0;  // dac volts
    ScanRequest scan;
};

struct Options {
    long com = 1;                    // COM<com>, 1..16
    std::string port;                // --port PATH, or empty
    long lineRate = 9600;            // baud
    int baudCode = 0;                // index of lineRate in the rate table
    long avg = 1;                    // readings in the running average
    double interval = 1.0;           // requested scan interval, seconds
    double effectiveInterval = 1.0;  // what the scan timer will run
    long debug = 0;
    q417host::RecordFormat format = q417host::RecordFormat::kCsv;
    std::string output;     // -o FILE, or empty for stdout
    std::string outputDir;  // --output-dir DIR: a new file per run, or empty
    // --mqtt URL and its options; mqttUrl is parsed into mqtt.
    std::string mqttUrl;
    MqttUrl mqtt;
    double mqttBatch = 0;     // --mqtt-batch SECONDS, 0: a message per record
    long mqttQueue = 216000;  // --mqtt-queue RECORDS: an hour at the shortest interval
    std::string mqttAuth;     // --mqtt-auth FILE
    std::string mqttCafile, mqttCert, mqttKey;
    bool quiet = false;
    bool reconnect = false;  // --reconnect: a scan waits for a port that went away
    bool help = false;
    bool version = false;
    std::vector<Command> commands;  // without any: version checksum read 3

    // True when no command needs the instrument (only `ports`).
    bool needsInstrument() const;
    const Command* scanCommand() const;
};

// Parses argv[1..argc-1]. Returns "" and fills *options, or a message that
// names the offending argument, e.g. "--baud 0: not a line rate; use 9600,
// 4800, 2400, 1200, 600 or 300".
std::string parse_arguments(int argc, const char* const* argv, Options* options);

}  // namespace q417cli
