#ifndef Q417DEMO_MODULE1_H
#define Q417DEMO_MODULE1_H

#include <QString>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "library_binding.h"
#include "q417link.h"

// The program's module: the parameter record registered with the library,
// the state shared by the window's handlers, the configuration reader and the
// error box. Flags hold -1 for true and 0 for false.
class Module1 {
  public:
    static constexpr const char* kConfigFileName = "Q417.cfg";

    Module1();
    Module1(const Module1&) = delete;
    Module1& operator=(const Module1&) = delete;

    // Fills Q_417 and notTextFlag from Q417.cfg in the program's directory, or
    // from the built-in defaults after an error box when the file is unusable.
    void ReadConfigFile();
    // The same with the file looked for in programDir.
    void ReadConfigFile(const std::string& programDir);

    // Modal box with no owner, no icon and one OK button, captioned "Error ----".
    // While an error-box handler is set, the handler gets the text instead
    // and nothing is shown: for running the module where nobody can answer a
    // modal box (a fuzzer, a batch check).
    static void ShowErrorBox(const QString& text);
    using ErrorBoxHandler = std::function<void(const QString& text)>;
    static void setErrorBoxHandler(ErrorBoxHandler handler);  // empty: the real box again

    // The leading number of a text; spaces, tabs and line feeds anywhere are
    // ignored; 0 when the text does not start with a number; nothing when the
    // number is too large for a double.
    static std::optional<double> ParseLeadingNumber(std::string_view text);

    // The exact text of the error box shown for an unusable configuration file.
    static QString configFailureMessage();

    DeviceParams Q_417{};
    std::string cfgPath;
    uint8_t notTextFlag = 0;
    uint8_t scanRunning = 0;
    int16_t skipChanChange = 0;
    uint8_t debugLevel = 0;
    int16_t signedOn = 0;
    int32_t digInToken = 0;
    int32_t dacSelect = 0;
    int16_t initDone = 0;
    QString voltText;
    int16_t lastStatus = 0;
    int16_t signOnMode = 0;
    void* libHandle = nullptr;

    LibraryBinding lib;

  private:
    bool readConfigPositions(const std::string& text);
    void storeDefaults();
};

#endif
