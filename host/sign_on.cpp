#include "sign_on_hint.h"

#include <cstring>

#include "cli_platform.h"

namespace q417cli {

namespace {

// A sign-on that failed at the instrument rather than at the system: the
// step is the first word of the library's failure text.
std::string instrument_hint(const std::string& step) {
    if (step == "sync" || step == "speed" || step == "mode") {
        return "no proper answer from the instrument: check the cable and the instrument's "
               "power, and that --baud matches the line rate it is set to.";
    }
    if (step == "calibration") {
        return "the instrument answers, but its calibration on the zero and reference inputs "
               "failed.";
    }
    return "";
}

}  // namespace

std::string sign_on_hint(int32_t code, const char* failureText, const std::string& device) {
    std::string hint = platform::system_error_hint(code, device);
    if (hint.empty() && failureText != nullptr) {
        hint = instrument_hint(std::string(failureText, std::strcspn(failureText, " ")));
    }
    return hint;
}

}  // namespace q417cli
