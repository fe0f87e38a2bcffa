// The one-line progress display on stderr while a scan records to a file or
// a pipe: records, rate, lost records, time and the last reading, redrawn
// four times a second at most.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace q417cli {

// "12 records  1.00/s  0 lost  12.0 s  last 1250.0000 mV" (no line control).
std::string progress_text(long records, long lost, double elapsedSeconds, bool haveLast,
                          double lastMillivolts);

class Progress {
  public:
    explicit Progress(bool enabled);
    // Redraws the line, unless it was drawn less than 250 ms ago (force:
    // draw it all the same).
    void update(long records, long lost, double elapsed, bool haveLast, double lastMv,
                bool force = false);
    // Ends the line, so that what follows starts on a line of its own.
    void finish();

  private:
    bool enabled_;
    bool erases_;  // the terminal understands "\033[K"
    bool drawn_ = false;
    size_t shown_ = 0;  // length of the line drawn last
    std::chrono::steady_clock::time_point lastDraw_{};
};

}  // namespace q417cli
