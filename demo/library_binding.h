#ifndef Q417DEMO_LIBRARY_BINDING_H
#define Q417DEMO_LIBRARY_BINDING_H

#include <cstdint>
#include <functional>
#include <string>

#include "q417link.h"

// Run-time binding of the q417link library. Nothing is loaded up front: the
// first call of any function loads the library, and each function is looked
// up by name at its own first call and kept. A library that cannot be loaded
// or lacks a function is reported through the error reporter, and the call
// returns the function's failure value instead.
class LibraryBinding {
  public:
    using ErrorReporter = std::function<void(const std::string&)>;

    static constexpr const char* kLibraryFileName = "libq417link.so";

    LibraryBinding() = default;
    LibraryBinding(const LibraryBinding&) = delete;
    LibraryBinding& operator=(const LibraryBinding&) = delete;
    ~LibraryBinding();

    void setErrorReporter(ErrorReporter reporter) { reporter_ = std::move(reporter); }
    // Loads exactly this file instead of searching for the library by name.
    void setLibraryPath(std::string path) { libraryPath_ = std::move(path); }

    bool isLoaded() const { return handle_ != nullptr; }
    // The handle of the library as loaded under the name this binding used, or
    // null when it is not loaded. A handle returned here holds a reference of its own.
    void* lookUpLoadedHandle() const;
    // Releases the library through a handle from lookUpLoadedHandle() (null
    // for none) and this binding's own reference, so that the library leaves the
    // process and its unload hook runs. Later calls fail without loading it again.
    void release(void* lookedUpHandle);

    int16_t SetPtrs(DeviceParams* record, int32_t reserved, char* adviceBuffer);
    int16_t SetPortDevice(int16_t portIndex, const char* path);
    int16_t SignOn(int16_t mode, uint8_t debugLevel);
    int16_t GetVer();
    int16_t GetCheckSum();
    int16_t ChangeAnalogOutput(int16_t dac);
    int16_t ClearVoltageArray();
    int16_t SysCal();
    int16_t GetConversion();
    int16_t SetChanCode();
    int16_t StartScanning(int32_t token, int32_t data);
    int16_t StopScanning();
    int32_t GetNumScansInBuffer();
    int16_t GetOneScan();
    void Gconv();
    // The open port's descriptor, for sleeping until it has data, or -1 when
    // no port is open. A library without this extension is no error to
    // report: the caller then waits on a timer instead.
    intptr_t PortHandle();
    int16_t GetDigIn(int32_t token);
    int16_t SetDigOut();

  private:
    struct Entry {
        const char* name;
        void* address = nullptr;
        bool reported = false;
    };

    bool load();
    void* resolve(Entry& entry);
    void report(const std::string& text) const;

    template <typename Fn, typename Result, typename... Args>
    Result call(Entry& entry, Result failure, Args... args) {
        void* address = resolve(entry);
        if (!address) return failure;
        return reinterpret_cast<Fn>(address)(args...);
    }

    ErrorReporter reporter_;
    std::string libraryPath_;
    std::string loadedName_;
    void* handle_ = nullptr;
    bool released_ = false;

    Entry setPtrs_{"SetPtrs"};
    Entry setPortDevice_{"SetPortDevice"};
    Entry signOn_{"SignOn"};
    Entry getVer_{"GetVer"};
    Entry getCheckSum_{"GetCheckSum"};
    Entry changeAnalogOutput_{"ChangeAnalogOutput"};
    Entry clearVoltageArray_{"ClearVoltageArray"};
    Entry sysCal_{"SysCal"};
    Entry getConversion_{"GetConversion"};
    Entry setChanCode_{"SetChanCode"};
    Entry startScanning_{"StartScanning"};
    Entry stopScanning_{"StopScanning"};
    Entry getNumScansInBuffer_{"GetNumScansInBuffer"};
    Entry getOneScan_{"GetOneScan"};
    Entry gconv_{"Gconv"};
    Entry getDigIn_{"GetDigIn"};
    Entry setDigOut_{"SetDigOut"};
    Entry getPortHandle_{"GetPortHandle", nullptr, true};
};

#endif
