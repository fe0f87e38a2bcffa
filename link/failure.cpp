// Why the last sign-on failed, in words a user can act on: the step that
// failed, the device it was talking to and the system's own text for the
// error, e.g. "open /dev/ttyUSB0: Permission denied". The statuses, the record
// and the diagnostic log are not touched; this is a separate, extension
// report that GetLastFailure hands to the caller.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "link_internal.h"

namespace q417 {

void clear_failure() {
    state.failureText[0] = '\0';
    state.failureError = 0;
}

namespace {

constexpr size_t kReasonSize = 512;

void record(const char* step, const char* path, int systemError, const char* reason) {
    char resolved[kDevicePathSize];
    int err = 0;
    if (path == nullptr) {
        path = resolve_port_path(state.curPort, resolved, sizeof resolved, &err) ? resolved : "";
    }
    char where[2 * kDevicePathSize + 8];
    describe_port_path(path, where, sizeof where);
    std::snprintf(state.failureText, sizeof state.failureText, "%s %s: %s", step, where, reason);
    state.failureError = systemError;
}

}  // namespace

void note_failure(const char* step, const char* path, int systemError) {
    char reason[kReasonSize];
    system_error_text(systemError, reason, sizeof reason);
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

extern "C" Q417_API int32_t Q417_CALL GetLastFailure(char* text, int32_t textSize) {
    if (text != nullptr && textSize > 0) {
        std::snprintf(text, static_cast<size_t>(textSize), "%s", state.failureText);
    }
    return state.failureError;
}
