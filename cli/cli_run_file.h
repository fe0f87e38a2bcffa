// The file of one run in --output-dir: a new file in the folder, named by
// the port and the UTC time the scan started, never one that exists. The
// folder (made with its parents when it is missing) and the file are made
// before the port is opened, so that a folder that cannot be used is an
// argument error; the name is settled when the scan starts, so that the
// name's time and the file's "# start:" time are one instant.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform.h"
#include "record_format.h"

namespace q417cli {

class RunFile {
  public:
    // Makes the folder when it is missing and a new file in it, named by
    // the time now. "" or why not, the text after "--output-dir DIR: ".
    std::string create(const std::string& dir, const std::string& port,
                       q417host::RecordFormat format, const q417host::platform::WallTime& now);

    // Names the file by the scan's start instead, unless its name holds
    // that second already. "" or a warning (the file then keeps its name).
    std::string settle(const q417host::platform::WallTime& start);

    // The file, open for writing; the caller closes it. It may be another
    // stream after settle() (on Windows).
    FILE* file() const { return file_; }
    const std::string& path() const { return path_; }

  private:
    std::string folder_;  // ends with a separator
    std::string port_;
    q417host::RecordFormat format_ = q417host::RecordFormat::kCsv;
    int64_t second_ = 0;  // the second the name holds
    std::string path_;
    FILE* file_ = nullptr;
};

// The name of a run's file in --output-dir: the port's last path part and
// the UTC start time, e.g. ttyUSB0-20261226T031500Z.csv, and "-N" before
// the extension for the N-th clash within the same second.
std::string run_file_name(const std::string& port, const q417host::platform::WallTime& start,
                          q417host::RecordFormat format, int clash);

}  // namespace q417cli
