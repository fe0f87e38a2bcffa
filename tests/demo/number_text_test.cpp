/*
 * Runs tables of inputs through the number and text conversions and through ConfigTextReader, and
 * compares the results exactly. It covers numbers turned into display text, text read as numbers
 * under a strict rule and under a rule for entries still being typed, doubles narrowed to smaller
 * types, and file text split into items. Strict parsing, rounding and the reader report failure as
 * a result without a value, whereas read_number_entry tells its outcomes apart by kind. The reader
 * tests depend on call order, since a read continues where the previous one stopped.
 */
#include "number_text.h"

#include <gtest/gtest.h>

#include <QLocale>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "config_text_reader.h"

// The input is in millivolts and the text in volts: 1234.5678 is divided by 1000 and rounded to
// 1.23457. A zero before the separator is left out, so 0.5 gives .00050, and two spaces follow the
// digits.
TEST(VoltageText, PatternWithFiveDecimalsAndTwoSpaces) {
    // Rounding can carry into the whole part: 999.999996 becomes 1.00000. The sign follows the
    // reading and not the rounded digits, so -0.004 keeps its minus, but negative zero has none.
    const std::vector<std::pair<double, const char*>> cases = {
        {1234.5678, "1.23457  "},
        {0.5, ".00050  "},
        {-1234.5678, "-1.23457  "},
        {-0.5, "-.00050  "},
        {0.0, ".00000  "},
        {5000.0, "5.00000  "},
        {12345.6, "12.34560  "},
        {999.999996, "1.00000  "},
        {-2500.0, "-2.50000  "},
        {100000.0, "100.00000  "},
        // A negative reading keeps its sign when its digits round to zero.
        {-0.004, "-.00000  "},
        {-0.000001, "-.00000  "},
        {-0.005, "-.00001  "},
        {-0.0, ".00000  "}};
    for (const auto& [millivolts, expected] : cases) {
        SCOPED_TRACE(millivolts);
        EXPECT_EQ(voltage_text(millivolts, QStringLiteral(".")), QString::fromLatin1(expected));
    }
}

TEST(VoltageText, UsesTheGivenDecimalSeparator) {
    EXPECT_EQ(voltage_text(1234.5678, QStringLiteral(",")), QStringLiteral("1,23457  "));
    EXPECT_EQ(voltage_text(-0.5, QStringLiteral(",")), QStringLiteral("-,00050  "));
}

TEST(VoltageText, DefaultsToTheSystemLocaleSeparator) {
    // Taken from the same system locale that the default uses, so the test holds on machines with
    // a decimal comma as well.
    const QString point = QLocale::system().decimalPoint();
    EXPECT_EQ(voltage_text(1234.5678), QStringLiteral("1") + point + QStringLiteral("23457  "));
}

// Blanks and tabs around the number are accepted, but the rest must be a number to its last
// character. "7a" and "1 2" therefore fail, where Module1::ParseLeadingNumber would return a
// value.
TEST(ParseStrictNumber, WholeTextMustBeANumber) {
    const std::vector<std::pair<std::string, double>> good = {
        {"0", 0},     {"255", 255}, {" 7 ", 7}, {"7.0", 7},   {"-5", -5},     {"+3", 3},
        {"3.5", 3.5}, {".5", 0.5},  {"5.", 5},  {"1e2", 100}, {"\t2.5", 2.5}, {"5.01", 5.01}};
    for (const auto& [text, expected] : good) {
        SCOPED_TRACE("'" + text + "'");
        const auto value = parse_strict_number(text);
        ASSERT_TRUE(value.has_value());
        EXPECT_EQ(*value, expected);
    }
    // Hexadecimal, inf and nan are on the list because the C library's strtod accepts them and
    // this parser must not.
    for (const char* bad : {"", " ", "-", "+", ".", "-.", "abc", "7a", "1,5", "1 2", "0x10", "inf",
                            "nan", "1e", "1e+", "1e400", "--1", "1.2.3"}) {
        SCOPED_TRACE(std::string("'") + bad + "'");
        EXPECT_FALSE(parse_strict_number(bad).has_value());
    }
}

// Sorts a text into number, not yet a number, or no number. The middle kind lets a half-typed
// entry be told from a wrong one.
TEST(ReadNumberEntry, NumbersTextsWithoutAValueYetAndTextsThatAreNone) {
    using Kind = NumberEntry::Kind;
    const std::vector<std::pair<std::string, double>> numbers = {
        {"5", 5},  {".5", 0.5}, {"5.", 5},     {"-0.25", -0.25}, {"1e-3", 0.001},
        {"+3", 3}, {" 7 ", 7},  {"-.5", -0.5}, {"2.5E+1", 25},   {"1e-400", 0}};
    for (const auto& [text, value] : numbers) {
        SCOPED_TRACE("'" + text + "'");
        const NumberEntry entry = read_number_entry(text);
        EXPECT_EQ(entry.kind, Kind::kNumber);
        EXPECT_EQ(entry.value, value);
    }
    // More typing can complete these: "1e-" becomes a number with one further digit, and "-." does
    // too.
    for (const char* text :
         {"", " ", "-", "+", ".", "-.", "+.", " -", "1e", "1E", "1e-", "1e+", ".5e", "-5.e-"}) {
        SCOPED_TRACE(std::string("'") + text + "'");
        EXPECT_EQ(read_number_entry(text).kind, Kind::kNoValueYet);
    }
    // Nothing added at the end can repair these. A blank before a sign is fine, but one after it,
    // as in "- ", is final. A value beyond the range of a double belongs here too.
    for (const char* text : {"abc", "2,5", "e", ".e", "-e5", "1e5e", "--", "- ", "1 2", "5x",
                             "1e-x", "0x10", "inf", "nan", "1e400", "-1e400"}) {
        SCOPED_TRACE(std::string("'") + text + "'");
        EXPECT_EQ(read_number_entry(text).kind, Kind::kNotANumber);
    }
    // Too large for a double with nothing left to type: no number, not an unfinished one.
    EXPECT_EQ(read_number_entry(std::string(400, '9')).kind, Kind::kNotANumber);
}

TEST(FitsSingle, UpToTheLastValueThatRoundsToTheLargestSingle) {
    const double largest = std::numeric_limits<float>::max();
    EXPECT_TRUE(fits_single(0.0));
    EXPECT_TRUE(fits_single(largest));
    EXPECT_TRUE(fits_single(-largest));
    // Singles next to the largest are 2^104 apart, so largest + 2^103 is the midpoint to the next
    // step, and a tie there rounds up to infinity. The double just below it is the last that still
    // rounds to the largest single.
    const double lastFitting = std::nextafter(largest + std::ldexp(1.0, 103), 0.0);
    EXPECT_TRUE(fits_single(lastFitting));
    EXPECT_EQ(static_cast<float>(lastFitting), std::numeric_limits<float>::max());
    EXPECT_FALSE(fits_single(largest + std::ldexp(1.0, 103)));
    EXPECT_FALSE(fits_single(-1e39));
    EXPECT_FALSE(fits_single(std::numeric_limits<double>::infinity()));
    EXPECT_FALSE(fits_single(std::numeric_limits<double>::quiet_NaN()));
}

// Rounding comes before the range check, so values slightly outside can still fit: -32768.5 goes
// to the even -32768 and -0.5 to byte 0, but 32767.5 goes to 32768 and fails.
TEST(RoundToInteger, HalvesGoToTheEvenNeighbourAndRangesHold) {
    EXPECT_EQ(round_to_int16(2.5), 2);
    EXPECT_EQ(round_to_int16(3.5), 4);
    EXPECT_EQ(round_to_int16(-2.5), -2);
    EXPECT_EQ(round_to_int16(32767.4), 32767);
    EXPECT_FALSE(round_to_int16(32767.5).has_value());
    EXPECT_EQ(round_to_int16(-32768.5), -32768);
    EXPECT_FALSE(round_to_int16(-32769).has_value());
    EXPECT_EQ(round_to_int32(3.5), 4);
    EXPECT_FALSE(round_to_int32(2147483648.0).has_value());
    EXPECT_EQ(round_to_byte(255.4), 255);
    EXPECT_FALSE(round_to_byte(-1).has_value());
    EXPECT_EQ(round_to_byte(-0.5), 0);
    EXPECT_FALSE(round_to_int32(std::numeric_limits<double>::infinity()).has_value());
}

TEST(SingleText, ShortestDecimalThatReadsBack) {
    EXPECT_EQ(single_text(1.0f), QStringLiteral("1"));
    EXPECT_EQ(single_text(2.5f), QStringLiteral("2.5"));
    // Digits are chosen for single precision; the same value widened to double would show as
    // 0.100000001490116.
    EXPECT_EQ(single_text(0.1f), QStringLiteral("0.1"));
    EXPECT_EQ(single_text(0.0f), QStringLiteral("0"));
    EXPECT_EQ(single_text(-4.75f), QStringLiteral("-4.75"));
}

TEST(SingleText, PlainDecimalWithoutExponent) {
    const std::vector<std::pair<float, const char*>> cases = {{10.0f, "10"},
                                                              {100.0f, "100"},
                                                              {-10.0f, "-10"},
                                                              {-1000000.0f, "-1000000"},
                                                              {0.00001f, "0.00001"},
                                                              {-0.000125f, "-0.000125"},
                                                              {123456.79f, "123456.79"},
                                                              {1e10f, "10000000000"}};
    for (const auto& [value, expected] : cases) {
        SCOPED_TRACE(expected);
        const QString text = single_text(value);
        EXPECT_EQ(text, QString::fromLatin1(expected));
        // Converted by way of double and narrowed again, the text must give back the identical
        // single.
        EXPECT_EQ(static_cast<float>(text.toDouble()), value);
    }
    // The smallest single still reads back, in plain digits.
    const float tiny = std::numeric_limits<float>::denorm_min();
    // The smallest single is about 1.4e-45, so its plain form needs more than 40 zeros after the
    // point.
    const QString text = single_text(tiny);
    EXPECT_FALSE(text.contains(QLatin1Char('e')));
    EXPECT_EQ(static_cast<float>(text.toDouble()), tiny);
}

TEST(ConfigTextReader, ItemsAndRestOfLine) {
    // Blanks before an item are skipped, and what stands between a closing quote and the next
    // comma, here x, is dropped. Two commas in a row enclose an empty item. The rest of line keeps
    // its comma and ends at the lone CR.
    ConfigTextReader r("  a, \"b,c\" x ,,d\r\nrest, of line\rlast\n\"q\"");
    EXPECT_EQ(r.readItem(), "a");
    EXPECT_EQ(r.readItem(), "b,c");
    EXPECT_EQ(r.readItem(), "");
    EXPECT_EQ(r.readItem(), "d");
    EXPECT_EQ(r.readRestOfLine(), "rest, of line");
    EXPECT_EQ(r.readItem(), "last");
    EXPECT_EQ(r.readItem(), "q");
    // At the end of the text there is no value, which differs from the empty string of an empty
    // item.
    EXPECT_FALSE(r.readItem().has_value());
    EXPECT_FALSE(r.readRestOfLine().has_value());
}

TEST(ConfigTextReader, EmptyLineIsAnEmptyItem) {
    // The first CR LF closes the item 1 as a single line end; the second follows at once and so
    // closes an empty item.
    ConfigTextReader r("1\r\n\r\n2");
    EXPECT_EQ(r.readItem(), "1");
    EXPECT_EQ(r.readItem(), "");
    EXPECT_EQ(r.readItem(), "2");
    EXPECT_FALSE(r.readItem().has_value());
}

TEST(ConfigTextReader, RestOfLineRightAfterALineEndingComma) {
    ConfigTextReader r("1,\r\n2");
    EXPECT_EQ(r.readItem(), "1");
    EXPECT_EQ(r.readRestOfLine(), "");
    EXPECT_EQ(r.readRestOfLine(), "2");
    EXPECT_FALSE(r.readRestOfLine().has_value());
}
