#include "window_states.h"

namespace {

// One row per state, in the order of WindowState; one character per
// control, in the order of Control, grouped as the window groups them:
//
//   BtnSignOn | BtnCOM EditCOM | CheckDbgFile | BtnGetConversion EditVoltage |
//   BtnDigOut EditDigOut BtnDigIn EditDigIn | BtnChan EditChan |
//   BtnAnalogOut EditAnalogOut | btnStartScan txtScanChan | btnEndScan txtScanVoltage
//
// '+' enables the control, '-' disables it, '.' leaves it as it is.
constexpr const char* kTable[] = {
    /* kLoaded           */ "+ ++ + -- ---- -- -- -- --",
    /* kSigningOn        */ "- .. . .. .... .. .. .. ..",
    /* kSignedOn         */ "+ -- - ++ ++++ ++ ++ ++ ..",
    /* kSignOnFailed     */ "+ .. . .. .... .. .. .. ..",
    /* kConverting       */ "- .. . -. .... .. .. .. ..",
    /* kConverted        */ "+ .. . +. .... .. .. .. ..",
    /* kConversionFailed */ "+ -- + -- ++++ -- -- ++ ..",
    /* kScanStarting     */ "- .. . .. .... .. .. -. ..",
    /* kScanStartFailed  */ ". .. . .. .... .. .. +. ..",
    /* kScanning         */ "- .. . .. .... .. .. -. ++",
    /* kScanStopped      */ ". .. . .. .... .. .. +. --",
    /* kScanOver         */ "+ .. . .. .... .. .. .. ..",
};

constexpr size_t kStateCount = static_cast<size_t>(WindowState::kScanOver) + 1;
static_assert(sizeof kTable / sizeof kTable[0] == kStateCount, "a row for every state");

constexpr bool names_every_control(const char* row) {
    size_t n = 0;
    for (; *row != '\0'; ++row) {
        if (*row == '+' || *row == '-' || *row == '.') {
            ++n;
        } else if (*row != ' ') {
            return false;
        }
    }
    return n == kControlCount;
}

constexpr bool every_row_names_every_control() {
    for (const char* row : kTable) {
        if (!names_every_control(row)) return false;
    }
    return true;
}
static_assert(every_row_names_every_control(), "one of '+', '-', '.' for every control");

}  // namespace

Enable enable_in(WindowState state, Control control) {
    const char* row = kTable[static_cast<size_t>(state)];
    size_t column = 0;
    for (const char* c = row; *c != '\0'; ++c) {
        if (*c == ' ') continue;
        if (column++ == static_cast<size_t>(control)) {
            return *c == '+' ? Enable::kOn : *c == '-' ? Enable::kOff : Enable::kKeep;
        }
    }
    return Enable::kKeep;
}
