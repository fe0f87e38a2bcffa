/*
 * Fills the parameter record from a text configuration file or from built-in values, and shows
 * error texts. ReadConfigFile takes the whole file into memory and gives it to
 * readConfigPositions, which stores items by their position and stops at the first unusable one; a
 * failure there, or in opening the file, leads to the error box and then to storeDefaults. Numbers
 * go through the lenient ParseLeadingNumber, and whole-number fields then through range-checked
 * rounding. The library binding reports through the same box, which a single handler, shared by
 * all Module1 objects, can replace.
 */
#include "module1.h"

#include <QMessageBox>
#include <fstream>
#include <functional>
#include <sstream>

#include "config_text_reader.h"
#include "number_text.h"
#include "program_directory.h"

Module1::Module1() {
    // The lambda captures nothing and calls a static method, so the reporter does not depend on
    // this object's address.
    lib.setErrorReporter(
        [](const std::string& text) { ShowErrorBox(QString::fromStdString(text)); });
}

namespace {
Module1::ErrorBoxHandler& errorBoxHandler() {
    // A function-local static is built at first use, so a handler can be set before any Module1
    // exists.
    static Module1::ErrorBoxHandler handler;
    return handler;
}
}  // namespace

void Module1::setErrorBoxHandler(ErrorBoxHandler handler) {
    errorBoxHandler() = std::move(handler);
}

void Module1::ShowErrorBox(const QString& text) {
    if (errorBoxHandler()) {
        errorBoxHandler()(text);
        return;
    }
    QMessageBox box(QMessageBox::NoIcon, QStringLiteral("Error ----"), text, QMessageBox::Ok);
    // Without this Qt guesses the format, and a text that looks like markup would be rendered
    // instead of shown literally.
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

QString Module1::configFailureMessage() {
    return QStringLiteral(
        "File error Q417.CFG\n\n\nLocate and place configuration file in\n\nsame directory as "
        "application and try again.\n\n\nCreating a default configuration\n\n");
}

// Copies the usable characters into number, then converts them in one go. Blanks are dropped even
// between digits and a second point ends the number, so "1 2.5.3" gives 12.5.
std::optional<double> Module1::ParseLeadingNumber(std::string_view text) {
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    auto isIgnored = [](char c) { return c == ' ' || c == '\t' || c == '\n'; };
    std::size_t i = 0;
    const std::size_t n = text.size();
    auto skip = [&] {
        while (i < n && isIgnored(text[i])) ++i;
    };

    std::string number;
    skip();
    if (i < n && (text[i] == '+' || text[i] == '-')) number += text[i++];
    bool sawDigit = false;
    bool sawPoint = false;
    for (;;) {
        skip();
        if (i < n && isDigit(text[i])) {
            number += text[i++];
            sawDigit = true;
        } else if (i < n && text[i] == '.' && !sawPoint) {
            number += text[i++];
            sawPoint = true;
        } else {
            break;
        }
    }
    // A lone sign or point also ends here, as 0 and not as a failure.
    if (!sawDigit) return 0.0;

    skip();
    // The letter d counts as an exponent mark too, and is rewritten as e because that is what
    // to_double understands: "1.5D2" becomes "1.5e2", which is 150.
    if (i < n && (text[i] == 'e' || text[i] == 'E' || text[i] == 'd' || text[i] == 'D')) {
        // The exponent is collected apart from number with its own index, so "3e" or "3e+" still
        // yields 3.
        std::size_t j = i + 1;
        auto skipFrom = [&](std::size_t k) {
            while (k < n && isIgnored(text[k])) ++k;
            return k;
        };
        j = skipFrom(j);
        std::string exponent = "e";
        if (j < n && (text[j] == '+' || text[j] == '-')) exponent += text[j++];
        j = skipFrom(j);
        bool expDigit = false;
        while (j < n && isDigit(text[j])) {
            exponent += text[j++];
            expDigit = true;
            j = skipFrom(j);
        }
        // A letter without exponent digits is not part of the number.
        if (expDigit) number += exponent;
    }
    // Empty only on overflow, as with "1e999"; a value too small for a double comes back as zero
    // or a tiny number.
    return to_double(number);
}

void Module1::ReadConfigFile() {
    ReadConfigFile(program_directory());
}

void Module1::ReadConfigFile(const std::string& programDir) {
    cfgPath = join_path(programDir, kConfigFileName);
    bool good = false;
    {
        std::ifstream file(cfgPath, std::ios::binary);
        if (file) {
            std::ostringstream content;
            content << file.rdbuf();
            // A read error counts as an unusable file even if the part that arrived would parse.
            good = !file.bad() && readConfigPositions(content.str());
        }
    }  // the file is closed before the box is shown
    if (!good) {
        ShowErrorBox(configFailureMessage());
        storeDefaults();
    }
}

// Stores each value as soon as it is read, with no rollback: when a later item fails, the fields
// before it have already changed. Returns true only if every expected item was present and
// acceptable.
bool Module1::readConfigPositions(const std::string& text) {
    ConfigTextReader reader(text);
    enum class Read { kItem, kRestOfLine };

    auto readText = [&](Read kind) {
        return kind == Read::kItem ? reader.readItem() : reader.readRestOfLine();
    };
    // Empty when the item is absent or its number overflows a double, and both fail the whole
    // read. An item without a leading number, such as "abc", is no failure and counts as 0.
    auto readNumber = [&](Read kind) -> std::optional<double> {
        const auto item = readText(kind);
        if (!item) return std::nullopt;
        return ParseLeadingNumber(*item);
    };
    // A whole number rounded into its field's type; a null store skips the field.
    auto whole = [&](Read kind, auto round, const auto& store) {
        const auto value = readNumber(kind);
        if (!value) return false;
        // Halves go to the even neighbour, so 2.5 becomes 2 and 3.5 becomes 4. A result outside
        // the field's type fails the read instead of being clamped: 256 is refused for a byte.
        const auto converted = round(*value);
        if (!converted) return false;
        if (store) store(*converted);
        return true;
    };
    auto int16 = [&](Read kind, const std::function<void(int16_t)>& store) {
        return whole(kind, round_to_int16, store);
    };
    auto int32 = [&](Read kind, const std::function<void(int32_t)>& store) {
        return whole(kind, round_to_int32, store);
    };
    auto byte = [&](Read kind, const std::function<void(uint8_t)>& store) {
        return whole(kind, round_to_byte, store);
    };
    // This reader and real call store without the null test that whole makes, so they cannot be
    // used to skip a field.
    auto single = [&](Read kind, const std::function<void(float)>& store) {
        const auto value = readNumber(kind);
        if (!value) return false;
        store(static_cast<float>(*value));
        return true;
    };
    auto real = [&](Read kind, const std::function<void(double)>& store) {
        const auto value = readNumber(kind);
        if (!value) return false;
        store(*value);
        return true;
    };
    auto portText = [&](const std::function<void(int16_t)>& store) {
        const auto item = reader.readItem();
        if (!item) return false;
        // The first three characters are dropped unchecked and the rest is a port number counted
        // from 1, stored counted from 0: "COM3" gives "3" and is stored as 2. An item of three
        // characters or fewer parses as 0 and is stored as -1.
        const auto value = ParseLeadingNumber(item->size() > 3 ? item->substr(3) : std::string());
        if (!value) return false;
        const auto converted = round_to_int16(*value - 1.0);
        if (!converted) return false;
        store(*converted);
        return true;
    };
    auto queueSize = [&](const std::function<void(int32_t)>& store) {
        int32_t value = 0;
        if (!int32(Read::kItem, [&](int32_t v) { value = v; })) return false;
        // Held within 11 to 32767: 5 becomes 11 and 100000 becomes 32767. A number beyond int32_t
        // never gets this far, because int32 has already failed the read.
        store(value < 11 ? 11 : (value > 32767 ? 32767 : value));
        return true;
    };
    auto textTest = [&] {
        auto item = reader.readItem();
        if (!item) return false;
        // Any word other than TEXT, in whatever letter case, sets 1; only an absent item fails the
        // read.
        notTextFlag = QString::fromStdString(*item).toUpper() == QLatin1String("TEXT") ? 0 : 1;
        return true;
    };

    DeviceParams& p = Q_417;
    constexpr Read I = Read::kItem;
    constexpr Read R = Read::kRestOfLine;
    // Line 1
    return int16(I, [&](int16_t v) { p.modeRegHi = v; }) &&
           int16(I, [&](int16_t v) { p.modeRegMid = v; }) &&
           int16(I, [&](int16_t v) { p.modeRegLo = v; }) &&
           int16(I, [&](int16_t v) { p.pollChan = v; }) &&
           int16(I, [&](int16_t v) { p.subSample = v; }) &&
           int16(R, [&](int16_t v) { p.divideBy = v; }) &&
           // Line 2
           int16(I, [&](int16_t v) { p.dacEnable = v; }) &&
           int16(I, [&](int16_t v) { p.baudCode = v; }) &&
           portText([&](int16_t v) { p.comPort = v; }) &&
           queueSize([&](int32_t v) { p.inQueueSize = v; }) && int32(I, nullptr) &&
           int32(I, [&](int32_t v) { p.spareA = v; }) &&
           single(I, [&](float v) { p.spareC = v; }) &&
           single(I, [&](float v) { p.convRate = v; }) &&
           int16(R, [&](int16_t v) { p.adModeMid = v; }) &&
           // Line 3
           int32(I, nullptr) && int32(I, nullptr) && int32(I, nullptr) && int32(R, nullptr) &&
           // Line 4
           int32(I, nullptr) && int32(I, nullptr) && int16(R, [&](int16_t v) { p.scanChan = v; }) &&
           // Line 5
           byte(I, [&](uint8_t v) { p.intervalLo = v; }) &&
           byte(I, [&](uint8_t v) { p.intervalMid = v; }) &&
           byte(I, [&](uint8_t v) { p.intervalHi = v; }) &&
           real(I, [&](double v) { p.scanInterval = v; }) &&
           int16(I, [&](int16_t v) { p.tScan = v; }) && int32(R, nullptr) &&
           // Line 6
           single(I, [&](float v) { p.dac1volts = v; }) &&
           single(I, [&](float v) { p.dac2volts = v; }) &&
           int16(I, [&](int16_t v) { p.convCycles = v; }) && textTest() && int32(I, nullptr) &&
           int32(I, nullptr) && int32(I, nullptr) && int32(R, nullptr) &&
           // Line 7
           real(I, [&](double v) { p.gain = v; }) && int32(I, [&](int32_t v) { p.avgCount = v; }) &&
           int32(I, [&](int32_t v) { p.rateReload = v; });
}

void Module1::storeDefaults() {
    DeviceParams& p = Q_417;
    // Counted from 0, so this is the port that "COM1" in the file would select.
    p.comPort = 0;
    p.scanInterval = 1.0;
    p.numChannels = 1;
    p.tScan = 0;
    p.scanChan = 7;
    p.lastDigInp = 255;
    p.version = 417;
    p.pollChan = 7;
    p.subSample = 160;
    p.lastCount = 0;
    p.digOut = 256;
    p.wordCnt = 3;
    p.scanStatus = 0;
    p.spareA = 1;
    p.spareB = 0;
    p.divideBy = 0;
    p.gain = 1.0;
    p.convRate = 120.0f;
    p.convCycles = 2;
    p.modeRegLo = 2;
    p.modeRegMid = 128;
    p.modeRegHi = 0;
    p.baudCode = 0;
    p.dac1volts = 0.0f;
    p.dac2volts = 0.0f;
    p.dacEnable = 0;
    p.rateReload = 96;
    p.echoCount = 0;
    p.avgCount = 1;
    p.pollMode = 1;
    // The upper limit that queueSize applies to a value from the file.
    p.inQueueSize = 32767;
    p.adModeMid = 128;
    p.spareC = 1.0f;
    // The same value that the word TEXT in the file gives.
    notTextFlag = 0;
}
