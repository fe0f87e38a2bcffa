// Why the last sign-on failed, in words a user can act on: the step that
// failed, the device it was talking to and the system's own text for the
// error, e.g. "open /dev/ttyUSB0: Permission denied". The statuses, the record
// and the diagnostic log are not touched; this is a separate, extension
// report that GetLastFailure hands to the caller.
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "link_internal.h"

namespace q417 {
namespace {

// A path of PATH_MAX, its link target and a reason fit with room to spare.
constexpr size_t kPathSize = 4096;
constexpr size_t kReasonSize = 512;
constexpr size_t kFailureTextSize = 2 * kPathSize + kReasonSize + 64;

char failureText[kFailureTextSize];
int failureError = 0;

// GNU strerror_r returns the text (possibly a static one); the XSI variant
// fills the buffer and returns a status. Either way the result is in `out`.
[[maybe_unused]] const char* pick_text(const char* text, char*) {
    return text;
}
[[maybe_unused]] const char* pick_text(int rc, char* buffer) {
    return rc == 0 ? buffer : nullptr;
}

// "COM1 -> /dev/ttyUSB0" for a link, the path itself otherwise. readlink
// looks at the link only; the device behind it is not opened.
void describe_path(const char* path, char* out, size_t outSize) {
    char target[kPathSize];
    struct stat st {};
    if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) {
        const ssize_t n = readlink(path, target, sizeof target - 1);
        if (n > 0) {
            target[n] = '\0';
            std::snprintf(out, outSize, "%s -> %s", path, target);
            return;
        }
    }
    std::snprintf(out, outSize, "%s", path);
}

}  // namespace

void format_system_error(int code, char* out, unsigned long outSize) {
    if (outSize == 0) return;
    if (code == ENOTTY) {
        // The system's text ("Inappropriate ioctl for device") says nothing
        // to someone who gave a path that is simply not a serial port.
        std::snprintf(out, outSize, "Not a serial device (not a terminal)");
        return;
    }
    char buffer[256] = "";
    const char* text = pick_text(strerror_r(code, buffer, sizeof buffer), buffer);
    if (text == nullptr || text[0] == '\0') {
        std::snprintf(out, outSize, "system error %d", code);
    } else {
        std::snprintf(out, outSize, "%s", text);
    }
}

void clear_failure() {
    failureText[0] = '\0';
    failureError = 0;
}

namespace {

void record(const char* step, const char* path, int systemError, const char* reason) {
    char resolved[kPathSize];
    if (path == nullptr) path = resolve_port_path(curPort, resolved, sizeof resolved);
    char where[2 * kPathSize + 8];
    describe_path(path, where, sizeof where);
    std::snprintf(failureText, sizeof failureText, "%s %s: %s", step, where, reason);
    failureError = systemError;
}

}  // namespace

void note_failure(const char* step, const char* path, int systemError) {
    char reason[kReasonSize];
    format_system_error(systemError, reason, sizeof reason);
    record(step, path, systemError, reason);
}

void note_failure_reason(const char* step, const char* path, const char* fmt, ...) {
    char reason[kReasonSize];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(reason, sizeof reason, fmt, args);
    va_end(args);
    record(step, path, 0, reason);
}

void note_calibration_failure(int16_t status) {
    switch (status) {
        case 1:
            note_failure_reason("calibration", nullptr,
                                "the reference and zero inputs read the same (zero span)");
            break;
        case 2:
            note_failure_reason("calibration", nullptr, "a calibration reading failed");
            break;
        case 4:
            note_failure_reason(
                "calibration", nullptr,
                "the span between the zero and reference inputs is below 1000 counts");
            break;
        default:
            note_failure_reason("calibration", nullptr, "status %d", status);
            break;
    }
}

}  // namespace q417

using namespace q417;

extern "C" Q417_API int32_t GetLastFailure(char* text, int32_t textSize) {
    if (text != nullptr && textSize > 0) {
        std::snprintf(text, static_cast<size_t>(textSize), "%s", failureText);
    }
    return failureError;
}
