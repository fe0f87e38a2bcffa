/*
 * Creates the output file of one run under a name built from port, UTC second and clash number,
 * and renames it once the scan's start is known. create must succeed before settle has anything to
 * do: it stores the folder, port and format from which settle builds the new name. Both try clash
 * numbers in turn until a name is free.
 */
#include "cli_run_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace q417cli {

namespace {

namespace platform = q417host::platform;

// Names for one second: the plain one and a thousand with a clash suffix.
constexpr int kClashes = 1000;

}  // namespace

std::string run_file_name(const std::string& port, const platform::WallTime& start,
                          q417host::RecordFormat format, int clash) {
    std::string base = port;
    // Both separators count on every platform: /dev/ttyUSB0 gives ttyUSB0.
    const size_t slash = base.find_last_of("/\\");
    if (slash != std::string::npos) base = base.substr(slash + 1);
    for (char& c : base) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
        if (!keep) c = '_';
    }
    // A port that ends in a separator leaves nothing, and the dot names mean folders, so a fixed
    // word stands in.
    if (base.empty() || base == "." || base == "..") base = "port";
    std::tm utc{};
    platform::utc_calendar(start.seconds, &utc);
    char stamp[80];
    std::snprintf(stamp, sizeof stamp, "%04d%02d%02dT%02d%02d%02dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    // Appended piece by piece: GCC 12 sees a false overlap in one long sum.
    std::string name = base;
    name += '-';
    name += stamp;
    // Clash 0 is the plain name; clash 2 turns ttyUSB0-20261226T031500Z.csv into
    // ttyUSB0-20261226T031500Z-2.csv.
    if (clash > 0) {
        name += '-';
        name += std::to_string(clash);
    }
    name += format == q417host::RecordFormat::kJsonl ? ".jsonl" : ".csv";
    return name;
}

std::string RunFile::create(const std::string& dir, const std::string& port,
                            q417host::RecordFormat format, const platform::WallTime& now) {
    if (platform::path_exists(dir) && !platform::is_directory(dir)) return "not a folder";
    // A name Windows takes for a device (a folder named COM1) cannot be made.
    const std::string device = platform::output_path_refusal(dir);
    if (!device.empty()) return device;
    int error = 0;
    if (!platform::create_directories(dir, &error))
        return std::string("cannot create the folder: ") + std::strerror(error);
    folder_ = dir;
    // back() needs a non-empty dir; open_output calls create only with one.
    if (folder_.back() != '/' && folder_.back() != '\\') folder_ += '/';
    port_ = port;
    format_ = format;
    for (int clash = 0; clash < kClashes; ++clash) {
        const std::string path = folder_ + run_file_name(port_, now, format_, clash);
        FILE* f = platform::create_new_file(path, &error);
        if (f != nullptr) {
            file_ = f;
            path_ = path;
            second_ = now.seconds;
            return "";
        }
        // Only a name already taken is worth another try; any other error would meet the next name
        // too.
        if (error != EEXIST) return "cannot create " + path + ": " + std::strerror(error);
    }
    return "every name for this second is taken";
}

std::string RunFile::settle(const platform::WallTime& start) {
    // Without a file, or when the scan starts in the second the name already holds, the name
    // stands.
    if (file_ == nullptr || start.seconds == second_) return "";
    int error = 0;
    for (int clash = 0; clash < kClashes; ++clash) {
        const std::string path = folder_ + run_file_name(port_, start, format_, clash);
        // Takes the address of file_ because the stream itself may be replaced; path_ and second_
        // change only after success, so they keep describing the file on disk.
        if (platform::rename_new_file(&file_, path_, path, &error)) {
            path_ = path;
            second_ = start.seconds;
            return "";
        }
        // A null stream means the file was lost to this run, not just left unrenamed, so this is
        // told apart from the milder warning below.
        if (file_ == nullptr) return "cannot open " + path + " again: " + std::strerror(error);
        if (error != EEXIST) break;
    }
    return "cannot name " + path_ + " by the scan's start time: " + std::strerror(error) +
           "; it keeps its name";
}

}  // namespace q417cli
