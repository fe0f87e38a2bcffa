/*
 * Picks the stream that scan records go to, writes lines to it and closes it, and builds the run's
 * metadata as JSON for the broker. open_output fills the Output that the write, close and drop
 * functions then work on. A run ends through close_output, which keeps the file, or through
 * drop_output, which also deletes one the run made.
 */
#include "cli_output.h"

#include <cerrno>
#include <cstring>

#include "platform.h"

namespace q417cli {

namespace platform = q417host::platform;

std::string open_output(const Options& opt, const std::string& portName, RunFile* runFile,
                        Output* out) {
    if (!opt.output.empty() && opt.output != "-") {
        const std::string refused = platform::output_path_refusal(opt.output);
        if (!refused.empty()) return "-o " + opt.output + ": " + refused;
        // Has to be asked before fopen, since mode "w" makes the file. A file that was there
        // already is not put in created, so drop_output leaves it in place.
        const bool created = !platform::path_exists(opt.output);
        FILE* f = std::fopen(opt.output.c_str(), "w");
        if (f == nullptr) return "-o " + opt.output + ": " + std::strerror(errno);
        out->file = f;
        out->name = opt.output;
        if (created) out->created = opt.output;
    }
    if (!opt.outputDir.empty()) {
        // A new file per run, never one that exists: a restarted logger
        // writes beside the recording of the run before. Named again when
        // the scan starts.
        const std::string refused =
            runFile->create(opt.outputDir, opt.port.empty() ? portName : opt.port, opt.format,
                            platform::wall_clock_now());
        if (!refused.empty()) return "--output-dir " + opt.outputDir + ": " + refused;
        // Copies of the stream and path: RunFile::settle can replace both, so they have to be read
        // again from runFile after it.
        out->file = runFile->file();
        out->name = runFile->path();
        out->runFile = runFile;
        out->created = runFile->path();
    }
    return "";
}

void drop_output(Output* out) {
    if (out->file != stdout && out->file != nullptr) std::fclose(out->file);
    // Back to stdout, so a later close_output finds nothing to close.
    out->file = stdout;
    if (!out->created.empty()) platform::remove_file(out->created);
}

bool close_output(Output* out) {
    if (out->file == stdout || out->file == nullptr) return true;
    const bool closed = std::fclose(out->file) == 0;
    // Cleared even when fclose fails, as the stream is gone either way; write_line then reports
    // EBADF.
    out->file = nullptr;
    return closed;
}

bool write_line(const Output& out, const std::string& text) {
    if (out.file == nullptr) {  // a run file that could not be opened again
        errno = EBADF;
        return false;
    }
    if (std::fputs(text.c_str(), out.file) < 0) return false;
    return std::fflush(out.file) == 0;
}

std::string broker_metadata(const q417host::ScanMetadata& m, const std::string& host,
                            const RunTally& tally) {
    std::string json = q417host::metadata_text(q417host::RecordFormat::kJsonl, m);
    // "...}\n" -> "...,"host":"..."}"
    json.resize(json.size() - 2);
    json += ",\"host\":" + q417host::json_string(host);
    // A negative count marks a run still going on and leaves both fields out; 57 records and none
    // lost add ,"records":57,"lost":0.
    if (tally.records >= 0) {
        json += ",\"records\":" + std::to_string(tally.records) +
                ",\"lost\":" + std::to_string(tally.lost);
    }
    return json + "}";
}

}  // namespace q417cli
