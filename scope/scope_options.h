// The q417scope command line, checked in full before any port is touched.
// No Qt, so tests call it directly.
#pragma once

#include <string>

namespace q417scope {

struct ScopeOptions {
    std::string port;  // --port: a device path or COM<n>; empty: the connect panel
    long lineRate = 9600;
    int baudCode = 0;              // index of lineRate in 9600, 4800, ..., 300
    double interval = 1.0 / 60.0;  // requested scan interval, seconds
    bool intervalGiven = false;
    int channel = 0;         // 0, 1, 6 or 7
    int wordSize = 3;        // data bytes per reading
    double seconds = 0;      // > 0: stop after this much instrument time
    std::string record;      // CSV recording
    std::string screenshot;  // PNG of the whole window at the end
    bool stats = false;      // JSON statistics on stdout at the end
    // For tests: the receive queue the sign-on asks for, in bytes, so that a
    // stalled window overflows it within a fraction of a second.
    long queueSize = 32767;
    bool help = false;
    bool version = false;

    // The instrument time asked for, in whole records at the interval the
    // scan timer runs.
    long recordsWanted() const;
};

// Parses argv[1..argc-1]: "" and *options filled, or one message naming
// the offending argument.
std::string parse_scope_arguments(int argc, const char* const* argv, ScopeOptions* options);

// COM<n> with n 1..16: true and the index n - 1 in *index.
bool com_port_index(const std::string& name, int* index);

// The interval the instrument's timer runs for a request at a line rate.
double effective_scan_interval(double seconds, int baudCode);
double shortest_scan_interval(int baudCode);
double longest_scan_interval(int baudCode);

std::string scope_help_text();

}  // namespace q417scope
