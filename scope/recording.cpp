/*
 * Writes a scan to a CSV file and reads such a file back into a TraceHistory. A recording runs
 * through open, begin, add for each record, flush as wanted, and close; q417host's record format
 * makes the text. The first write that fails is remembered with its errno, begin, add and flush
 * return false from then on, and close puts the reason into words. load_recording shares no state
 * with the class.
 */
#include "recording.h"

#include <cerrno>
#include <cstring>
#include <fstream>

namespace q417scope {

CsvRecording::~CsvRecording() {
    close(nullptr);
}

bool CsvRecording::open(const std::string& path, std::string* error) {
    // A recording still open is closed first and its result dropped; a caller that wants that
    // result calls close itself.
    close(nullptr);
    file_ = std::fopen(path.c_str(), "w");
    if (file_ == nullptr) {
        if (error) *error = path + ": " + std::strerror(errno);
        return false;
    }
    path_ = path;
    failed_ = false;
    return true;
}

bool CsvRecording::begin(const q417host::ScanMetadata& meta) {
    if (!file_) return false;
    const std::string text = q417host::metadata_text(q417host::RecordFormat::kCsv, meta);
    if (std::fputs(text.c_str(), file_) < 0 && !failed_) {
        failed_ = true;
        errno_ = errno;
    }
    return !failed_;
}

bool CsvRecording::add(long index, double intervalSeconds, long count, double millivolts) {
    if (!file_) return false;
    const q417host::ScanRecord r = q417host::scan_record(index, intervalSeconds, count, millivolts);
    if (std::fputs(q417host::record_line(q417host::RecordFormat::kCsv, r).c_str(), file_) < 0 &&
        !failed_) {
        failed_ = true;
        errno_ = errno;
    }
    return !failed_;
}

bool CsvRecording::flush() {
    if (!file_) return false;
    if (std::fflush(file_) != 0 && !failed_) {
        failed_ = true;
        errno_ = errno;
    }
    return !failed_;
}

bool CsvRecording::close(std::string* error) {
    if (!file_) return true;
    // fclose writes out what is still buffered, so a full disk may show only here. file_ is
    // cleared even then, because the stream is gone after fclose either way.
    if (std::fclose(file_) != 0 && !failed_) {
        failed_ = true;
        errno_ = errno;
    }
    file_ = nullptr;
    if (failed_ && error) *error = path_ + ": " + std::strerror(errno_);
    return !failed_;
}

bool load_recording(const std::string& path, TraceHistory* history, double* interval,
                    std::string* error) {
    std::ifstream in(path);
    if (!in) {
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    *interval = 0;
    // Each row at its index's slot; after records already there, one
    // empty slot on.
    const int64_t base = history->empty() ? 0 : history->nextSlot() + 1;
    long lastIndex = -1;
    std::string line;
    long lineNo = 0;
    while (std::getline(in, line)) {
        ++lineNo;
        if (line.empty()) continue;
        if (line[0] == '#') {
            double v = 0;
            if (std::sscanf(line.c_str(), "# interval_s: %lf", &v) == 1) *interval = v;
            continue;
        }
        if (line.rfind("index,", 0) == 0) continue;
        long index = 0, count = 0;
        double t = 0, mv = 0;
        // All four columns must parse, but the slot comes from the index alone. With nextSlot() at
        // 100, index 0 goes to slot 101 and index 5 to slot 106.
        if (std::sscanf(line.c_str(), "%ld,%lf,%ld,%lf", &index, &t, &count, &mv) != 4) {
            *error = path + ":" + std::to_string(lineNo) + ": not a record row";
            return false;
        }
        if (index < 0 || index < lastIndex) {
            *error = path + ":" + std::to_string(lineNo) + ": the index " + std::to_string(index) +
                     (index < 0 ? " is negative" : " runs back");
            return false;
        }
        lastIndex = index;
        history->append(base + index, static_cast<int32_t>(count), mv);
    }
    return true;
}

}  // namespace q417scope
