// The scan to a CSV file, line for line as q417cli writes it (the host
// programs' record format makes the text), and a recording read back as
// history. No Qt.
#pragma once

#include <cstdio>
#include <string>

#include "record_format.h"
#include "trace_history.h"

namespace q417scope {

class CsvRecording {
  public:
    CsvRecording() = default;
    ~CsvRecording();
    CsvRecording(const CsvRecording&) = delete;
    CsvRecording& operator=(const CsvRecording&) = delete;

    // Opens (and empties) the file; false with the system's reason.
    bool open(const std::string& path, std::string* error);
    bool isOpen() const { return file_ != nullptr; }
    const std::string& path() const { return path_; }
    // The metadata lines and the header; the records follow.
    bool begin(const q417host::ScanMetadata& meta);
    bool add(long index, double intervalSeconds, long count, double millivolts);
    // Writes out what is buffered (the window does so once per frame).
    bool flush();
    // False when any write failed.
    bool close(std::string* error);

  private:
    FILE* file_ = nullptr;
    std::string path_;
    bool failed_ = false;
    int errno_ = 0;
};

// The records of a q417cli-style CSV file appended to history, each at its
// index's slot (so that the records its run lost stay gaps); the interval
// of its metadata in *interval (0 when it has none). False with a reason
// when the file cannot be read, a row is no record or its index runs back.
bool load_recording(const std::string& path, TraceHistory* history, double* interval,
                    std::string* error);

}  // namespace q417scope
