// Where a run's scan records go: standard output, the -o FILE or a new file
// in the --output-dir folder, line by line and flushed; and the metadata as
// the broker's PREFIX/meta holds it.
#pragma once

#include <cstdio>
#include <string>

#include "cli_options.h"
#include "cli_run_file.h"
#include "record_format.h"

namespace q417cli {

struct Output {
    FILE* file = stdout;
    std::string name = "standard output";
    RunFile* runFile = nullptr;  // with --output-dir
    std::string created;         // a file this run made, "" for none
};

// Opens the file the options name, before the port is touched: -o FILE
// (replaced when it exists) or a new file in --output-dir, made with runFile.
// "" or the message of the argument error ("-o FILE: why").
std::string open_output(const Options& opt, const std::string& portName, RunFile* runFile,
                        Output* out);

// Closes the output and removes a file the run made: a run that ends before
// its scan leaves no empty file behind.
void drop_output(Output* out);

// Closes the output's file (not standard output); false with errno when the
// last writes failed.
bool close_output(Output* out);

// One line of output, flushed so that a pipe or `tail -f` sees it at once.
// False with errno set.
bool write_line(const Output& out, const std::string& text);

// How a run ended up: the records written and the records the library
// knows lost (-1 each while the run goes on).
struct RunTally {
    long long records = -1;
    long long lost = -1;
};

// The metadata as the broker's PREFIX/meta holds it: the JSON Lines
// metadata object with the host name added (no newline); at the end of the
// run also "records" and "lost".
std::string broker_metadata(const q417host::ScanMetadata& m, const std::string& host,
                            const RunTally& tally = {});

}  // namespace q417cli
