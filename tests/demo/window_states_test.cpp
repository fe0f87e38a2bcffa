// The window's state table against the window states the demo must show:
// at load, after a sign-on (a failed one changes nothing but Sign On), after
// a failed conversion, during and after a scan. Each case starts from the
// controls as they are created (all enabled) and applies the states a
// handler goes through.
#include "window_states.h"

#include <gtest/gtest.h>

#include <array>
#include <initializer_list>
#include <string>

namespace {

using Controls = std::array<bool, kControlCount>;

const char* const kNames[kControlCount] = {
    "BtnSignOn",   "BtnCOM",     "EditCOM",       "CheckDbgFile",  "BtnGetConversion",
    "EditVoltage", "BtnDigOut",  "EditDigOut",    "BtnDigIn",      "EditDigIn",
    "BtnChan",     "EditChan",   "BtnAnalogOut",  "EditAnalogOut", "btnStartScan",
    "txtScanChan", "btnEndScan", "txtScanVoltage"};

void apply(Controls* c, std::initializer_list<WindowState> states) {
    for (WindowState s : states) {
        for (size_t i = 0; i < kControlCount; ++i) {
            const Enable e = enable_in(s, static_cast<Control>(i));
            if (e != Enable::kKeep) (*c)[i] = e == Enable::kOn;
        }
    }
}

// The controls enabled, by name; every other one disabled.
void expect_enabled(const Controls& c, std::initializer_list<Control> enabled) {
    Controls want{};
    for (Control e : enabled) want[static_cast<size_t>(e)] = true;
    for (size_t i = 0; i < kControlCount; ++i) {
        EXPECT_EQ(c[i], want[i]) << kNames[i];
    }
}

Controls loaded() {
    Controls c;
    c.fill(true);
    apply(&c, {WindowState::kLoaded});
    return c;
}

TEST(WindowStates, AtLoad) {
    expect_enabled(loaded(), {Control::kBtnSignOn, Control::kBtnCOM, Control::kEditCOM,
                              Control::kCheckDbgFile});
}

TEST(WindowStates, AfterASuccessfulSignOn) {
    Controls c = loaded();
    apply(&c, {WindowState::kSigningOn, WindowState::kSignedOn});
    expect_enabled(
        c, {Control::kBtnSignOn, Control::kBtnGetConversion, Control::kEditVoltage,
            Control::kBtnDigOut, Control::kEditDigOut, Control::kBtnDigIn, Control::kEditDigIn,
            Control::kBtnChan, Control::kEditChan, Control::kBtnAnalogOut, Control::kEditAnalogOut,
            Control::kBtnStartScan, Control::kTxtScanChan});
}

TEST(WindowStates, AFailedSignOnChangesNothingButSignOn) {
    Controls c = loaded();
    apply(&c, {WindowState::kSigningOn});
    EXPECT_FALSE(c[static_cast<size_t>(Control::kBtnSignOn)]);
    apply(&c, {WindowState::kSignOnFailed});
    EXPECT_EQ(c, loaded());
}

TEST(WindowStates, AfterAFailedConversion) {
    Controls c = loaded();
    apply(&c, {WindowState::kSigningOn, WindowState::kSignedOn, WindowState::kConverting,
               WindowState::kConversionFailed});
    expect_enabled(c, {Control::kBtnSignOn, Control::kBtnDigOut, Control::kEditDigOut,
                       Control::kBtnDigIn, Control::kEditDigIn, Control::kCheckDbgFile,
                       Control::kBtnStartScan, Control::kTxtScanChan});
    // A failure after the reading was taken leaves the same window.
    Controls late = loaded();
    apply(&late, {WindowState::kSigningOn, WindowState::kSignedOn, WindowState::kConverting,
                  WindowState::kConverted, WindowState::kConversionFailed});
    EXPECT_EQ(late, c);
}

TEST(WindowStates, AConversionGivesBackWhatItTook) {
    Controls signedOn = loaded();
    apply(&signedOn, {WindowState::kSigningOn, WindowState::kSignedOn});
    Controls c = signedOn;
    apply(&c, {WindowState::kConverting});
    EXPECT_FALSE(c[static_cast<size_t>(Control::kBtnGetConversion)]);
    EXPECT_FALSE(c[static_cast<size_t>(Control::kBtnSignOn)]);
    apply(&c, {WindowState::kConverted});
    EXPECT_EQ(c, signedOn);
}

TEST(WindowStates, DuringAndAfterAScan) {
    Controls signedOn = loaded();
    apply(&signedOn, {WindowState::kSigningOn, WindowState::kSignedOn});
    Controls c = signedOn;
    apply(&c, {WindowState::kScanStarting, WindowState::kScanning});
    Controls scanning = signedOn;
    scanning[static_cast<size_t>(Control::kBtnSignOn)] = false;
    scanning[static_cast<size_t>(Control::kBtnStartScan)] = false;
    scanning[static_cast<size_t>(Control::kBtnEndScan)] = true;
    scanning[static_cast<size_t>(Control::kTxtScanVoltage)] = true;
    EXPECT_EQ(c, scanning);
    apply(&c, {WindowState::kScanStopped, WindowState::kScanOver});
    EXPECT_EQ(c, signedOn);
    // A scan that did not start ends as it began.
    Controls failed = signedOn;
    apply(&failed,
          {WindowState::kScanStarting, WindowState::kScanStartFailed, WindowState::kScanOver});
    EXPECT_EQ(failed, signedOn);
}

}  // namespace
