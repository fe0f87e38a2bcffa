#ifndef Q417DEMO_WINDOW_STATES_H
#define Q417DEMO_WINDOW_STATES_H

#include <cstddef>

// Which of the window's controls are enabled in each of its states: one
// table (window_states.cpp) instead of enable sequences written out in each
// handler. A state sets some controls and leaves the others as they are, so
// a handler's step names the state it brings the window to and nothing more.

// The controls whose enabled state the handlers change, in the table's
// column order. The message pane and the DAC option buttons are always
// enabled.
enum class Control {
    kBtnSignOn,
    kBtnCOM,
    kEditCOM,
    kCheckDbgFile,
    kBtnGetConversion,
    kEditVoltage,
    kBtnDigOut,
    kEditDigOut,
    kBtnDigIn,
    kEditDigIn,
    kBtnChan,
    kEditChan,
    kBtnAnalogOut,
    kEditAnalogOut,
    kBtnStartScan,
    kTxtScanChan,
    kBtnEndScan,
    kTxtScanVoltage,
};
constexpr size_t kControlCount = 18;

enum class WindowState {
    kLoaded,            // the window as it opens
    kSigningOn,         // Sign On pressed, the library at work
    kSignedOn,          // a successful sign-on
    kSignOnFailed,      // a failed sign-on
    kConverting,        // Get Conversion pressed
    kConverted,         // its reading taken, whatever came of it
    kConversionFailed,  // a step of Get Conversion failed
    kScanStarting,      // Start Scan pressed
    kScanStartFailed,   // the instrument did not start scanning
    kScanning,          // the scan loop runs
    kScanStopped,       // the scan has been stopped
    kScanOver,          // the frame is gone again
};

// What a state does to a control.
enum class Enable { kOn, kOff, kKeep };

Enable enable_in(WindowState state, Control control);

#endif
