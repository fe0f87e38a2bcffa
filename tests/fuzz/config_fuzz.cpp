// Fuzz target: the demo's configuration reader (Module1::ReadConfigFile and
// the text reader under it) on arbitrary file bytes. The input is written as
// Q417.cfg into a directory of this process and read as the program reads
// it at start. Checks:
//   - a good file shows no box, fills no field that no position covers and
//     keeps every converted value within its conversion's range;
//   - a bad one shows exactly one box with the failure text, and the record
//     then holds exactly the built-in defaults, with the fields the defaults
//     do not cover untouched.
// The error box goes to a handler instead of a modal loop.
#include <unistd.h>

#include <QString>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "module1.h"

namespace {

constexpr uint8_t kUntouched = 0x5A;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "config_fuzz: %s\n", what);
    std::abort();
}

// A directory of this process for the file, removed at exit. Never freed:
// the exit handler still needs it after static objects are gone.
const std::string& directory() {
    static const std::string* const dir = [] {
        const char* tmp = std::getenv("TMPDIR");
        auto* path = new std::string(std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                                     "/q417-config-fuzz-XXXXXX");
        if (mkdtemp(path->data()) == nullptr) fail("cannot make a directory for the file");
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(directory(), ec);
        });
        return path;
    }();
    return *dir;
}

void writeFile(const uint8_t* data, size_t size) {
    const std::string path = directory() + "/Q417.cfg";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) fail("cannot write the file");
    if (size > 0 && std::fwrite(data, 1, size, f) != size) fail("cannot write the file");
    std::fclose(f);
}

#define UNTOUCHED(field)                                                                  \
    do {                                                                                  \
        uint8_t expected[sizeof(DeviceParams::field)];                                    \
        std::memset(expected, kUntouched, sizeof expected);                               \
        if (std::memcmp(&p.field, expected, sizeof expected) != 0)                        \
            fail("field " #field " was written though no position or default covers it"); \
    } while (0)

#define EQUALS(field, value)                                                   \
    do {                                                                       \
        const auto actual = p.field;                                           \
        if (!(actual == (value))) fail("field " #field " is not its default"); \
    } while (0)

// The fields that neither a position nor the defaults cover.
void expectUncoveredUntouched(const DeviceParams& p) {
    UNTOUCHED(offsetCount);
    UNTOUCHED(rangeBits);
    UNTOUCHED(syncTries);
    UNTOUCHED(ChanChgFlg);
    UNTOUCHED(millivolts);
}

void expectGoodFile(const Module1& m) {
    const DeviceParams& p = m.Q_417;
    // Fields no position covers keep what they held.
    UNTOUCHED(numChannels);
    UNTOUCHED(lastDigInp);
    UNTOUCHED(version);
    UNTOUCHED(lastCount);
    UNTOUCHED(digOut);
    UNTOUCHED(wordCnt);
    UNTOUCHED(scanStatus);
    UNTOUCHED(spareB);
    UNTOUCHED(echoCount);
    UNTOUCHED(pollMode);
    expectUncoveredUntouched(p);
    if (p.inQueueSize < 11 || p.inQueueSize > 32767) fail("inQueueSize outside 11..32767");
    if (m.notTextFlag > 1) fail("notTextFlag neither 0 nor 1");
}

void expectDefaults(const Module1& m) {
    const DeviceParams& p = m.Q_417;
    EQUALS(comPort, 0);
    EQUALS(scanInterval, 1.0);
    EQUALS(numChannels, 1);
    EQUALS(tScan, 0);
    EQUALS(scanChan, 7);
    EQUALS(lastDigInp, 255);
    EQUALS(version, 417);
    EQUALS(pollChan, 7);
    EQUALS(subSample, 160);
    EQUALS(lastCount, 0);
    EQUALS(digOut, 256);
    EQUALS(wordCnt, 3);
    EQUALS(scanStatus, 0);
    EQUALS(spareA, 1);
    EQUALS(spareB, 0);
    EQUALS(divideBy, 0);
    EQUALS(gain, 1.0);
    EQUALS(convRate, 120.0f);
    EQUALS(convCycles, 2);
    EQUALS(modeRegLo, 2);
    EQUALS(modeRegMid, 128);
    EQUALS(modeRegHi, 0);
    EQUALS(baudCode, 0);
    EQUALS(dac1volts, 0.0f);
    EQUALS(dac2volts, 0.0f);
    EQUALS(dacEnable, 0);
    EQUALS(rateReload, 96);
    EQUALS(echoCount, 0);
    EQUALS(avgCount, 1);
    EQUALS(pollMode, 1);
    EQUALS(inQueueSize, 32767);
    EQUALS(adModeMid, 128);
    EQUALS(spareC, 1.0f);
    if (m.notTextFlag != 0) fail("notTextFlag is not its default");
    // The interval bytes keep whatever was read before the failure.
    expectUncoveredUntouched(p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    writeFile(data, size);
    std::vector<QString> boxes;
    Module1::setErrorBoxHandler([&boxes](const QString& text) { boxes.push_back(text); });
    Module1 m;
    std::memset(&m.Q_417, kUntouched, sizeof m.Q_417);
    m.notTextFlag = kUntouched;
    m.ReadConfigFile(directory());
    Module1::setErrorBoxHandler(nullptr);

    if (boxes.empty()) {
        expectGoodFile(m);
    } else {
        if (boxes.size() != 1) fail("more than one error box");
        if (boxes[0] != Module1::configFailureMessage()) fail("the box shows another text");
        expectDefaults(m);
    }
    return 0;
}
