#include "number_text.h"

#include <locale.h>
#include <stdlib.h>

#include <QLocale>
#include <cerrno>
#include <cmath>
#include <limits>

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

template <typename T>
std::optional<T> round_to(double value) {
    if (!std::isfinite(value)) return std::nullopt;
    const double rounded = std::nearbyint(value);  // default mode: nearest, ties to even
    if (rounded < static_cast<double>(std::numeric_limits<T>::min()) ||
        rounded > static_cast<double>(std::numeric_limits<T>::max())) {
        return std::nullopt;
    }
    return static_cast<T>(rounded);
}

}  // namespace

std::optional<double> to_double(const std::string& numberChars) {
    // The program's decimal point is '.', whatever the user's locale says.
    static locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    errno = 0;
    char* end = nullptr;
    const double value = strtod_l(numberChars.c_str(), &end, cLocale);
    if (errno == ERANGE && std::isinf(value)) return std::nullopt;
    return value;
}

std::optional<double> parse_strict_number(std::string_view text) {
    auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);

    std::size_t i = 0;
    const std::size_t n = text.size();
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t digits = 0;
    while (i < n && is_digit(text[i])) ++i, ++digits;
    if (i < n && text[i] == '.') {
        ++i;
        while (i < n && is_digit(text[i])) ++i, ++digits;
    }
    if (digits == 0) return std::nullopt;
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
        std::size_t expDigits = 0;
        while (i < n && is_digit(text[i])) ++i, ++expDigits;
        if (expDigits == 0) return std::nullopt;
    }
    if (i != n) return std::nullopt;
    return to_double(std::string(text));
}

NumberEntry read_number_entry(std::string_view text) {
    if (const auto value = parse_strict_number(text)) return {NumberEntry::Kind::kNumber, *value};

    // The start of a number: blanks, sign, digits, one point, digits, and an
    // exponent letter with its sign once the mantissa has a digit.
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t digits = 0;
    while (i < n && is_digit(text[i])) ++i, ++digits;
    if (i < n && text[i] == '.') {
        ++i;
        while (i < n && is_digit(text[i])) ++i, ++digits;
    }
    bool exponentOpen = false;
    if (digits > 0 && i < n && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
        exponentOpen = true;
    }
    // Only a text that ends right there lacks nothing but its next characters.
    // One with mantissa digits and no open exponent is complete, so it reached
    // this point by being too large for a double.
    if (i == n && (digits == 0 || exponentOpen)) return {NumberEntry::Kind::kNoValueYet, 0.0};
    return {NumberEntry::Kind::kNotANumber, 0.0};
}

std::optional<int16_t> round_to_int16(double value) {
    return round_to<int16_t>(value);
}
std::optional<int32_t> round_to_int32(double value) {
    return round_to<int32_t>(value);
}
std::optional<uint8_t> round_to_byte(double value) {
    return round_to<uint8_t>(value);
}

bool fits_single(double value) {
    // Halfway between the largest single and the next power of two, rounding
    // goes to infinity (the largest single is odd).
    const double limit = static_cast<double>(std::numeric_limits<float>::max()) +
                         std::ldexp(1.0, std::numeric_limits<float>::max_exponent - 25);
    return std::fabs(value) < limit;
}

QString voltage_text(double millivolts, const QString& decimalPoint) {
    // The sign belongs to the reading, not to its rounded digits: a small
    // negative reading that shows as zero still starts with a minus sign.
    const double volts = millivolts / 1000.0;
    const bool negative = volts < 0.0;
    QString digits = QString::number(std::fabs(volts), 'f', 5);
    if (digits.startsWith(QLatin1String("0."))) digits.remove(0, 1);
    digits.replace(QLatin1Char('.'), decimalPoint);
    return (negative ? QStringLiteral("-") : QString()) + digits + QStringLiteral("  ");
}

QString voltage_text(double millivolts) {
    return voltage_text(millivolts, QLocale::system().decimalPoint());
}

QString single_text(float value) {
    // Fixed notation only: boxes never show an exponent. The smallest single
    // needs 45 decimals to read back.
    for (int decimals = 0; decimals <= 50; ++decimals) {
        const QString text = QString::number(static_cast<double>(value), 'f', decimals);
        if (static_cast<float>(text.toDouble()) == value) return text;
    }
    return QString::number(static_cast<double>(value), 'g', 9);
}
