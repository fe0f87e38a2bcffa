#ifndef Q417DEMO_NUMBER_TEXT_H
#define Q417DEMO_NUMBER_TEXT_H

#include <QString>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Conversions between numbers and the texts the program reads and shows.

// The whole text (blanks around it allowed) must be one decimal number:
// optional sign, digits with at most one '.', optional exponent e/E. Nothing
// for anything else, including a number too large for a double.
std::optional<double> parse_strict_number(std::string_view text);

// What a box's text holds while the user types a number into it.
struct NumberEntry {
    enum class Kind {
        kNumber,      // a whole number text (parse_strict_number): value holds it
        kNoValueYet,  // can still become one by typing on: empty or blanks, a lone
                      // sign or point, a mantissa ending in e, e- or e+
        kNotANumber,  // anything else, a number too large for a double included
    };
    Kind kind = Kind::kNotANumber;
    double value = 0.0;
};
NumberEntry read_number_entry(std::string_view text);

// Nearest whole number, halves to the even neighbour, or nothing outside the type's range.
std::optional<int16_t> round_to_int16(double value);
std::optional<int32_t> round_to_int32(double value);
std::optional<uint8_t> round_to_byte(double value);

// True when the value has a nearest single-precision value (is not beyond
// the largest single by half a step or more).
bool fits_single(double value);

// A reading in millivolts as volts with the pattern "#.00000  ": no leading
// zero, the given decimal separator, five decimals, two trailing spaces; a
// negative reading starts with a minus sign, also when it rounds to zero.
QString voltage_text(double millivolts, const QString& decimalPoint);
QString voltage_text(double millivolts);  // with the system locale's separator

// A single-precision value as plain decimal text (no exponent) with the fewest
// decimals that read back to it.
QString single_text(float value);

// C-locale strtod over text that holds only number characters; nothing on overflow.
std::optional<double> to_double(const std::string& numberChars);

#endif
