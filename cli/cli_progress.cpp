/*
 * Formats the progress of a scan and redraws it in place on stderr. update limits how often it
 * draws and overwrites the line before, by an erase sequence or by padding; finish ends the line
 * with a newline.
 */
#include "cli_progress.h"

#include <cstdio>

#include "platform.h"

namespace q417cli {

std::string progress_text(long records, long lost, double elapsedSeconds, bool haveLast,
                          double lastMillivolts) {
    const double rate = elapsedSeconds > 0 ? static_cast<double>(records) / elapsedSeconds : 0.0;
    char buf[160];
    if (haveLast) {
        std::snprintf(buf, sizeof buf, "%ld records  %.2f/s  %ld lost  %.1f s  last %.4f mV",
                      records, rate, lost, elapsedSeconds, lastMillivolts);
    } else {
        std::snprintf(buf, sizeof buf, "%ld records  %.2f/s  %ld lost  %.1f s", records, rate, lost,
                      elapsedSeconds);
    }
    return buf;
}

// The terminal is prepared only when the display is enabled, because the && stops at a false
// enabled.
Progress::Progress(bool enabled)
    : enabled_(enabled), erases_(enabled && q417host::platform::prepare_progress_terminal()) {}

void Progress::update(long records, long lost, double elapsed, bool haveLast, double lastMv,
                      bool force) {
    if (!enabled_) return;
    const auto now = std::chrono::steady_clock::now();
    // The first draw is never held back, since drawn_ is still false then.
    if (!force && drawn_ && now - lastDraw_ < std::chrono::milliseconds(250)) return;
    lastDraw_ = now;
    drawn_ = true;
    const std::string text = progress_text(records, lost, elapsed, haveLast, lastMv);
    if (erases_) {
        std::fprintf(stderr, "\r\033[K%s", text.c_str());
    } else {
        // A terminal without the erase sequence: spaces cover what is left
        // of a longer line before.
        const size_t pad = shown_ > text.size() ? shown_ - text.size() : 0;
        std::fprintf(stderr, "\r%s%s", text.c_str(), std::string(pad, ' ').c_str());
    }
    // The length without padding: after 40 characters, a line of 37 gets 3 spaces, and the next
    // one is measured against 37.
    shown_ = text.size();
    std::fflush(stderr);
}

// Clearing drawn_ makes a second call print nothing and lets the next update draw at once.
void Progress::finish() {
    if (enabled_ && drawn_) std::fputc('\n', stderr);
    drawn_ = false;
}

}  // namespace q417cli
