/*
 * Opens a shared library at the first call that needs it, finds functions in it by name and
 * forwards calls to them. A wrapper with a result hands its Entry and a failure value to call,
 * which goes through resolve and, while no address is known, load; with no address the wrapper
 * returns that failure value. A found address stays in its Entry, so later calls skip both steps.
 * Once release has closed the library, load refuses to open it again, so release belongs at the
 * end of the binding's use.
 */
#include "library_binding.h"

#include <dlfcn.h>

#include <array>
#include <filesystem>

#include "program_directory.h"

LibraryBinding::~LibraryBinding() {
    // The looked-up handle adds a reference that release drops again, so the net effect is giving
    // up this binding's own one.
    if (handle_) release(lookUpLoadedHandle());
}

void LibraryBinding::report(const std::string& text) const {
    if (reporter_) reporter_(text);
}

bool LibraryBinding::load() {
    if (handle_) return true;
    // Refused without a report, so a wrapper called after release just returns its failure value.
    if (released_) return false;

    std::string failures;
    auto tryOpen = [&](const std::string& name) {
        dlerror();
        handle_ = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle_) {
            // Kept because lookUpLoadedHandle must ask for the library under the very name that
            // opened it, be it a path or the bare file name.
            loadedName_ = name;
        } else {
            const char* why = dlerror();
            failures += "\n";
            failures += why ? why : name;
        }
        return handle_ != nullptr;
    };

    if (!libraryPath_.empty()) {
        tryOpen(libraryPath_);
    } else {
        const std::string beside = join_path(program_directory(), kLibraryFileName);
        // A copy beside the program wins over the one the dynamic loader finds by bare name. The
        // existence test keeps an absent copy out of failures, while a copy that exists but does
        // not open adds its reason before the second try.
        if (!(std::filesystem::exists(beside) && tryOpen(beside))) tryOpen(kLibraryFileName);
    }
    if (!handle_) {
        const std::string name = libraryPath_.empty() ? kLibraryFileName : libraryPath_;
        report("The library " + name + " could not be loaded." + failures);
        return false;
    }
    return true;
}

void* LibraryBinding::resolve(Entry& entry) {
    // Only success is cached: a null address is looked up again at the next call.
    if (entry.address) return entry.address;
    if (!load()) return nullptr;
    dlerror();
    entry.address = dlsym(handle_, entry.name);
    if (!entry.address && !entry.reported) {
        // Reported once: a loop calling the function must not stack up boxes.
        entry.reported = true;
        report("The library " + loadedName_ + " has no function " + entry.name + ".");
    }
    return entry.address;
}

void* LibraryBinding::lookUpLoadedHandle() const {
    if (loadedName_.empty()) return nullptr;
    // RTLD_NOLOAD gives a handle only if the library is already in the process, and that handle
    // raises its reference count, so the caller must close it or pass it to release.
    return dlopen(loadedName_.c_str(), RTLD_NOW | RTLD_NOLOAD);
}

void LibraryBinding::release(void* lookedUpHandle) {
    if (lookedUpHandle) dlclose(lookedUpHandle);
    if (handle_) {
        dlclose(handle_);
        handle_ = nullptr;
        // Set only when a handle was held, so releasing a binding that never loaded still allows a
        // later load.
        released_ = true;
    }
    // These addresses point into the closed library, and resolve would return them without asking
    // load, so they must be cleared. A new Entry has to join this list and the size must grow with
    // it: a size above the number of pointers leaves a null that the loop dereferences.
    std::array<Entry*, 18> entries{&setPtrs_,
                                   &setPortDevice_,
                                   &signOn_,
                                   &getVer_,
                                   &getCheckSum_,
                                   &changeAnalogOutput_,
                                   &clearVoltageArray_,
                                   &sysCal_,
                                   &getConversion_,
                                   &setChanCode_,
                                   &startScanning_,
                                   &stopScanning_,
                                   &getNumScansInBuffer_,
                                   &getOneScan_,
                                   &gconv_,
                                   &getDigIn_,
                                   &setDigOut_,
                                   &getPortHandle_};
    for (Entry* entry : entries) {
        entry->address = nullptr;
        entry->reported = false;
    }
    getPortHandle_.reported = true;  // an optional extension: never reported
}

int16_t LibraryBinding::SetPtrs(DeviceParams* record, int32_t reserved, char* adviceBuffer) {
    // decltype takes the function's type from its declaration without creating a link-time
    // reference to it. The failure value is 0 here, whereas the other int16_t wrappers use nonzero
    // ones.
    return call<decltype(&::SetPtrs)>(setPtrs_, int16_t{0}, record, reserved, adviceBuffer);
}
int16_t LibraryBinding::SetPortDevice(int16_t portIndex, const char* path) {
    return call<decltype(&::SetPortDevice)>(setPortDevice_, int16_t{1}, portIndex, path);
}
int16_t LibraryBinding::SignOn(int16_t mode, uint8_t debugLevel) {
    return call<decltype(&::SignOn)>(signOn_, int16_t{1}, mode, debugLevel);
}
int16_t LibraryBinding::GetVer() {
    return call<decltype(&::GetVer)>(getVer_, int16_t{1});
}
int16_t LibraryBinding::GetCheckSum() {
    return call<decltype(&::GetCheckSum)>(getCheckSum_, int16_t{1});
}
int16_t LibraryBinding::ChangeAnalogOutput(int16_t dac) {
    return call<decltype(&::ChangeAnalogOutput)>(changeAnalogOutput_, int16_t{1}, dac);
}
int16_t LibraryBinding::ClearVoltageArray() {
    return call<decltype(&::ClearVoltageArray)>(clearVoltageArray_, int16_t{1});
}
int16_t LibraryBinding::SysCal() {
    return call<decltype(&::SysCal)>(sysCal_, int16_t{1});
}
int16_t LibraryBinding::GetConversion() {
    return call<decltype(&::GetConversion)>(getConversion_, int16_t{1});
}
int16_t LibraryBinding::SetChanCode() {
    return call<decltype(&::SetChanCode)>(setChanCode_, int16_t{1});
}
int16_t LibraryBinding::StartScanning(int32_t token, int32_t data) {
    return call<decltype(&::StartScanning)>(startScanning_, int16_t{2}, token, data);
}
int16_t LibraryBinding::StopScanning() {
    return call<decltype(&::StopScanning)>(stopScanning_, int16_t{1});
}
int32_t LibraryBinding::GetNumScansInBuffer() {
    // The failure value -1 stays distinct from a count of 0.
    return call<decltype(&::GetNumScansInBuffer)>(getNumScansInBuffer_, int32_t{-1});
}
int16_t LibraryBinding::GetOneScan() {
    return call<decltype(&::GetOneScan)>(getOneScan_, int16_t{1});
}
void LibraryBinding::Gconv() {
    // With no result there is no failure value to give call, so resolve is used directly and a
    // missing function makes this do nothing.
    if (void* address = resolve(gconv_)) reinterpret_cast<decltype(&::Gconv)>(address)();
}
int16_t LibraryBinding::GetDigIn(int32_t token) {
    return call<decltype(&::GetDigIn)>(getDigIn_, int16_t{3}, token);
}
int16_t LibraryBinding::SetDigOut() {
    return call<decltype(&::SetDigOut)>(setDigOut_, int16_t{1});
}
intptr_t LibraryBinding::PortHandle() {
    intptr_t handle = -1;
    // A missing function yields the failure value 1, so it takes the same path as a nonzero status
    // from the library.
    if (call<decltype(&::GetPortHandle)>(getPortHandle_, int16_t{1}, &handle) != 0) return -1;
    return handle;
}
