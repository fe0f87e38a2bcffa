// Every function the library exports, once, in the header's order: the test
// fixtures resolve and hold each of them by name, and the export-table test
// compares the built library's table with this list.
#pragma once

#define Q417_EXPORTED_API(X) \
    X(SetPtrs)               \
    X(SetPortDevice)         \
    X(SignOn)                \
    X(CloseDevice)           \
    X(GetOneScan)            \
    X(GetVoltage)            \
    X(GetConversion)         \
    X(Gconv)                 \
    X(ClearVoltageArray)     \
    X(SysCal)                \
    X(OffsetCal)             \
    X(FullScaleCal)          \
    X(StartScanning)         \
    X(StopScanning)          \
    X(GetNumScansInBuffer)   \
    X(CheckScanTime)         \
    X(RemFromBuffer)         \
    X(SetChanCode)           \
    X(SetDigOut)             \
    X(GetDigIn)              \
    X(ChangeAnalogOutput)    \
    X(GetVer)                \
    X(GetCheckSum)           \
    X(SendADMode)            \
    X(EchoTest)              \
    X(GetLastFailure)        \
    X(GetPortHandle)         \
    X(StartScanningNow)      \
    X(GetScanSlot)

// A member for each export, null until resolved.
#define Q417_API_MEMBER(name) decltype(&::name) name = nullptr;
