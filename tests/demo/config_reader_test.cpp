/*
 * Writes small configuration files to temporary directories, reads them through
 * Module1::ReadConfigFile and compares the resulting Q_417 record, notTextFlag and message boxes.
 * Most tests start from one list of 39 good values, change or shorten it, and join it into file
 * text before the read. Two outcomes are told apart: a good read shows no box and stores the
 * file's values, while a failed one shows a single box and stores the defaults. A BoxAnswerer must
 * exist before a read that can fail, because the modal box would otherwise wait for a user. The
 * error box handler is static state of Module1, so the test that sets it also clears it.
 */
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <array>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "box_answerer.h"
#include "module1.h"
#include "program_directory.h"

namespace {

// The record is packed: its doubles are read by value (double{...}), never bound
// to a reference, which would be misaligned.

// Values of the 39 positions of a good file, in file order.
std::vector<std::string> GoodPositions() {
    // Apart from the text test, the values that end up in fields with a default differ from that
    // default (subSample is 170 here and 160 in ExpectDefaults), so a fallback to the defaults
    // cannot pass for a good read. The tests address these entries by number; adding or removing
    // one shifts kLineEnds and the positions used in the case tables.
    return {
        // line 1: modeRegHi, modeRegMid, modeRegLo, pollChan, subSample, divideBy
        "1", "129", "3", "6", "170", "4",
        // line 2: dacEnable, baudCode, port, inQueueSize, -, spareA, spareC, convRate, adModeMid
        "5", "2", "COM4", "2000", "0", "9", "1.5", "110.5", "131",
        // line 3: four discarded
        "0", "0", "0", "0",
        // line 4: two discarded, scanChan
        "0", "0", "6",
        // line 5: interval bytes, scanInterval, tScan, discarded
        "10", "20", "30", "0.25", "8", "0",
        // line 6: dac1volts, dac2volts, convCycles, text test, four discarded
        "1.25", "2.5", "3", "TEXT", "0", "0", "0", "0",
        // line 7: gain, avgCount, rateReload
        "0.5", "4", "86"};
}

// Positions (1-based) that end a line of the usual seven-line layout.
constexpr std::array<int, 7> kLineEnds{6, 15, 19, 22, 28, 36, 39};

std::string BuildFile(const std::vector<std::string>& positions, const std::string& eol = "\r\n") {
    std::string text;
    std::size_t line = 0;
    for (std::size_t i = 0; i < positions.size(); ++i) {
        text += positions[i];
        const int position = static_cast<int>(i) + 1;
        // line counts the line ends written so far. Positions and kLineEnds both ascend, so
        // comparing with the next entry is enough; the size test comes first to keep the index
        // valid once the seventh end has been written.
        if (line < kLineEnds.size() && position == kLineEnds[line]) {
            text += eol;
            ++line;
        } else if (i + 1 < positions.size()) {
            text += ",";
        }
    }
    return text;
}

// Outcome of one read: the module with its filled record, and copies of the boxes that were shown
// meanwhile.
struct ReadResult {
    Module1 module;
    std::vector<BoxAnswerer::Box> boxes;
};

// Writes text as Q417.cfg in a fresh directory and reads it from there. The result is an out
// parameter because ASSERT_TRUE can be used only in a function that returns void.
void ReadText(const std::string& text, ReadResult& result) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    {
        // Binary mode keeps CR, LF, NUL and other bytes exactly as the test wrote them. The
        // enclosing block closes the stream, so the content is flushed to disk before the reader
        // opens the file.
        std::ofstream out(dir.filePath("Q417.cfg").toStdString(), std::ios::binary);
        out << text;
    }
    // Must be alive before the call: a failing read blocks in the box's own event loop until the
    // answerer's timer presses OK.
    BoxAnswerer answerer;
    result.module.ReadConfigFile(dir.path().toStdString());
    // A copy, since boxes() refers to a member of the answerer, which is destroyed when this
    // function returns.
    result.boxes = answerer.boxes();
}

// The record after a failed read. Several fields that no file position covers, such as version
// 417, digOut 256 and wordCnt 3, are nonzero here but 0 after a good read, which tells the two
// outcomes apart. intervalLo, intervalMid and intervalHi are absent because their content depends
// on how far the read got.
void ExpectDefaults(const Module1& m) {
    const DeviceParams& p = m.Q_417;
    EXPECT_EQ(p.comPort, 0);
    EXPECT_EQ(double{p.scanInterval}, 1.0);
    EXPECT_EQ(p.numChannels, 1);
    EXPECT_EQ(p.tScan, 0);
    EXPECT_EQ(p.scanChan, 7);
    EXPECT_EQ(p.lastDigInp, 255);
    EXPECT_EQ(p.version, 417);
    EXPECT_EQ(p.pollChan, 7);
    EXPECT_EQ(p.subSample, 160);
    EXPECT_EQ(p.lastCount, 0);
    EXPECT_EQ(p.digOut, 256);
    EXPECT_EQ(p.wordCnt, 3);
    EXPECT_EQ(p.scanStatus, 0);
    EXPECT_EQ(p.spareA, 1);
    EXPECT_EQ(p.spareB, 0);
    EXPECT_EQ(p.divideBy, 0);
    EXPECT_EQ(double{p.gain}, 1.0);
    EXPECT_EQ(p.convRate, 120.0f);
    EXPECT_EQ(p.convCycles, 2);
    EXPECT_EQ(p.modeRegLo, 2);
    EXPECT_EQ(p.modeRegMid, 128);
    EXPECT_EQ(p.modeRegHi, 0);
    EXPECT_EQ(p.baudCode, 0);
    EXPECT_EQ(p.dac1volts, 0.0f);
    EXPECT_EQ(p.dac2volts, 0.0f);
    EXPECT_EQ(p.dacEnable, 0);
    EXPECT_EQ(p.rateReload, 96);
    EXPECT_EQ(p.echoCount, 0);
    EXPECT_EQ(p.avgCount, 1);
    EXPECT_EQ(p.pollMode, 1);
    EXPECT_EQ(p.inQueueSize, 32767);
    EXPECT_EQ(p.adModeMid, 128);
    EXPECT_EQ(p.spareC, 1.0f);
    EXPECT_EQ(m.notTextFlag, 0);
}

// Checks that exactly one box came up, with the fixed text, a single OK button and no parent
// window.
void ExpectFailureBox(const std::vector<BoxAnswerer::Box>& boxes) {
    // An assertion rather than an expectation, because boxes[0] below must not be evaluated on an
    // empty vector.
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, QStringLiteral("Error ----"));
    EXPECT_EQ(boxes[0].text,
              QStringLiteral("File error Q417.CFG\n\n\nLocate and place configuration file in\n\n"
                             "same directory as application and try again.\n\n\n"
                             "Creating a default configuration\n\n"));
    EXPECT_EQ(boxes[0].icon, QMessageBox::NoIcon);
    EXPECT_EQ(boxes[0].buttonCount, 1);
    EXPECT_TRUE(boxes[0].hasOkButton);
    EXPECT_FALSE(boxes[0].owned);
}

}  // namespace

// Reads the unchanged good values and follows each stored one to its field. A swap of two
// neighbouring positions shows up, because the neighbours that are stored have different values.
TEST(ReadConfigFile, GoodFileFillsEveryPositionAndLeavesTheRestZero) {
    ReadResult r;
    ReadText(BuildFile(GoodPositions()), r);
    EXPECT_TRUE(r.boxes.empty());
    const DeviceParams& p = r.module.Q_417;
    EXPECT_EQ(p.modeRegHi, 1);
    EXPECT_EQ(p.modeRegMid, 129);
    EXPECT_EQ(p.modeRegLo, 3);
    EXPECT_EQ(p.pollChan, 6);
    EXPECT_EQ(p.subSample, 170);
    EXPECT_EQ(p.divideBy, 4);
    EXPECT_EQ(p.dacEnable, 5);
    EXPECT_EQ(p.baudCode, 2);
    // The port is stored one below its number, so COM4 becomes 3.
    EXPECT_EQ(p.comPort, 3);
    EXPECT_EQ(p.inQueueSize, 2000);
    EXPECT_EQ(p.spareA, 9);
    // 1.5 and 110.5, like the other fractions in the good values, are exact in binary, so a
    // comparison without tolerance is valid.
    EXPECT_EQ(p.spareC, 1.5f);
    EXPECT_EQ(p.convRate, 110.5f);
    EXPECT_EQ(p.adModeMid, 131);
    EXPECT_EQ(p.scanChan, 6);
    EXPECT_EQ(p.intervalLo, 10);
    EXPECT_EQ(p.intervalMid, 20);
    EXPECT_EQ(p.intervalHi, 30);
    EXPECT_EQ(double{p.scanInterval}, 0.25);
    EXPECT_EQ(p.tScan, 8);
    EXPECT_EQ(p.dac1volts, 1.25f);
    EXPECT_EQ(p.dac2volts, 2.5f);
    EXPECT_EQ(p.convCycles, 3);
    EXPECT_EQ(r.module.notTextFlag, 0);
    EXPECT_EQ(double{p.gain}, 0.5);
    EXPECT_EQ(p.avgCount, 4);
    EXPECT_EQ(p.rateReload, 86);
    // Fields no position covers keep their start value 0.
    EXPECT_EQ(p.digOut, 0);
    EXPECT_EQ(p.lastDigInp, 0);
    EXPECT_EQ(p.version, 0);
    EXPECT_EQ(p.numChannels, 0);
    EXPECT_EQ(p.wordCnt, 0);
    EXPECT_EQ(p.pollMode, 0);
    EXPECT_EQ(p.echoCount, 0);
}

// Reads the Q417.cfg in the source directory instead of a generated one, so editing that file can
// require new values here.
TEST(ReadConfigFile, SampleFileShippedWithTheProgramIsGood) {
    ReadResult r;
    BoxAnswerer answerer;
    r.module.ReadConfigFile(Q417DEMO_SOURCE_DIR);
    // This check matters because the field values from comPort to rateReload below equal the
    // defaults and would also hold after a fallback.
    EXPECT_TRUE(answerer.boxes().empty());
    const DeviceParams& p = r.module.Q_417;
    EXPECT_EQ(p.comPort, 0);
    EXPECT_EQ(p.baudCode, 0);
    EXPECT_EQ(p.inQueueSize, 32767);
    EXPECT_EQ(p.subSample, 160);
    EXPECT_EQ(p.convCycles, 2);
    EXPECT_EQ(double{p.scanInterval}, 1.0);
    EXPECT_EQ(p.avgCount, 1);
    EXPECT_EQ(double{p.gain}, 1.0);
    EXPECT_EQ(p.modeRegMid, 128);
    EXPECT_EQ(p.modeRegLo, 2);
    EXPECT_EQ(p.rateReload, 96);
    // The default path does not write the interval bytes, so 191 and 18 show that the values came
    // from the file.
    EXPECT_EQ(p.intervalLo, 191);
    EXPECT_EQ(p.intervalMid, 18);
    EXPECT_EQ(p.intervalHi, 0);
    EXPECT_EQ(r.module.notTextFlag, 0);
}

// The temporary directory stays empty, so opening the file fails before a single position is read.
TEST(ReadConfigFile, MissingFileShowsTheMessageAndStoresDefaults) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    Module1 m;
    m.Q_417.intervalLo = 9;  // the defaults leave the interval bytes alone
    BoxAnswerer answerer;
    m.ReadConfigFile(dir.path().toStdString());
    ExpectFailureBox(answerer.boxes());
    ExpectDefaults(m);
    EXPECT_EQ(m.Q_417.intervalLo, 9);
    // The path is recorded even when the file cannot be opened.
    EXPECT_EQ(m.cfgPath, dir.path().toStdString() + "/Q417.cfg");
}

// join_path adds a slash only when the directory does not already end in one, so the root gives
// "/Q417.cfg" and not "//Q417.cfg".
TEST(ReadConfigFile, PathHasOneSeparator) {
    EXPECT_EQ(join_path("/", "Q417.cfg"), "/Q417.cfg");
    EXPECT_EQ(join_path("/opt/q417", "Q417.cfg"), "/opt/q417/Q417.cfg");
    EXPECT_EQ(join_path("/opt/q417/", "Q417.cfg"), "/opt/q417/Q417.cfg");

    Module1 m;
    // Answers the failure box if there is no such file in the root directory. The boxes are not
    // checked, since the test is about the path alone.
    BoxAnswerer answerer;
    m.ReadConfigFile("/");
    EXPECT_EQ(m.cfgPath, "/Q417.cfg");
}

// Without an argument the reader looks in the program's own directory. Whether a file lies there
// is left open: the answerer handles a box, and just the path is compared.
TEST(ReadConfigFile, DefaultPathIsBesideTheExecutable) {
    Module1 m;
    BoxAnswerer answerer;
    m.ReadConfigFile();
    EXPECT_EQ(m.cfgPath, join_path(program_directory(), "Q417.cfg"));
    // The directory given by the build is an independent second source; the comparison above uses
    // program_directory() itself and would not notice a wrong result from it.
    EXPECT_EQ(m.cfgPath, std::string(Q417DEMO_TEST_BINARY_DIR) + "/Q417.cfg");
}

// One replacement in the good file: text goes in raw at the 1-based position, so it can bring its
// own quotes, tabs and commas, and check then looks at the field concerned or at its neighbours.
struct PositionCase {
    const char* name;
    int position;
    std::string text;
    std::function<void(const Module1&)> check;
};

// Changes one position at a time, so the other 38 values stay good and a wrong result points to
// the conversion of that position. Every case here must be accepted without a box, including texts
// that are no number and count as 0.
TEST(ReadConfigFile, ConversionsOfSinglePositions) {
    // The port text loses its first three characters and the number in the rest is lowered by 1:
    // COM10 gives 9, XYZ7 gives 6, and COMX or a lone 3 leaves no number, hence 0 - 1 = -1. The
    // queue size is limited to 11 through 32767. Integer fields round halves to the even
    // neighbour, so 160.5 gives 160 and 161.5 gives 162. Positions 6, 15, 19, 22, 28 and 36 take
    // the rest of their line, which is why a remark after the number may contain commas.
    const std::vector<PositionCase> cases = {
        {"COM3", 9, "COM3", [](const Module1& m) { EXPECT_EQ(m.Q_417.comPort, 2); }},
        {"COM10", 9, "COM10", [](const Module1& m) { EXPECT_EQ(m.Q_417.comPort, 9); }},
        {"COMX", 9, "COMX", [](const Module1& m) { EXPECT_EQ(m.Q_417.comPort, -1); }},
        {"lone 3", 9, "3", [](const Module1& m) { EXPECT_EQ(m.Q_417.comPort, -1); }},
        {"quoted COM3", 9, "\"COM3\"", [](const Module1& m) { EXPECT_EQ(m.Q_417.comPort, 2); }},
        {"first three not examined", 9, "XYZ7",
         [](const Module1& m) { EXPECT_EQ(m.Q_417.comPort, 6); }},
        {"queue 0", 10, "0", [](const Module1& m) { EXPECT_EQ(m.Q_417.inQueueSize, 11); }},
        {"queue 10", 10, "10", [](const Module1& m) { EXPECT_EQ(m.Q_417.inQueueSize, 11); }},
        {"queue 11", 10, "11", [](const Module1& m) { EXPECT_EQ(m.Q_417.inQueueSize, 11); }},
        {"queue 32767", 10, "32767",
         [](const Module1& m) { EXPECT_EQ(m.Q_417.inQueueSize, 32767); }},
        {"queue 32768", 10, "32768",
         [](const Module1& m) { EXPECT_EQ(m.Q_417.inQueueSize, 32767); }},
        {"queue 100000", 10, "100000",
         [](const Module1& m) { EXPECT_EQ(m.Q_417.inQueueSize, 32767); }},
        {"queue -5", 10, "-5", [](const Module1& m) { EXPECT_EQ(m.Q_417.inQueueSize, 11); }},
        {"160.5 to even", 5, "160.5", [](const Module1& m) { EXPECT_EQ(m.Q_417.subSample, 160); }},
        {"161.5 to even", 5, "161.5", [](const Module1& m) { EXPECT_EQ(m.Q_417.subSample, 162); }},
        {"2.5 to even", 2, "2.5", [](const Module1& m) { EXPECT_EQ(m.Q_417.modeRegMid, 2); }},
        {"-2.5 to even", 2, "-2.5", [](const Module1& m) { EXPECT_EQ(m.Q_417.modeRegMid, -2); }},
        {"160.6 to nearest", 5, "160.6",
         [](const Module1& m) { EXPECT_EQ(m.Q_417.subSample, 161); }},
        {"byte 255", 23, "255", [](const Module1& m) { EXPECT_EQ(m.Q_417.intervalLo, 255); }},
        {"byte 254.5 to even", 24, "254.5",
         [](const Module1& m) { EXPECT_EQ(m.Q_417.intervalMid, 254); }},
        {"16-bit -32768", 27, "-32768", [](const Module1& m) { EXPECT_EQ(m.Q_417.tScan, -32768); }},
        {"32-bit limit", 38, "2147483647",
         [](const Module1& m) { EXPECT_EQ(m.Q_417.avgCount, 2147483647); }},
        {"single rounds", 29, "0.1", [](const Module1& m) { EXPECT_EQ(m.Q_417.dac1volts, 0.1f); }},
        {"double kept", 37, "0.1", [](const Module1& m) { EXPECT_EQ(double{m.Q_417.gain}, 0.1); }},
        {"exponent", 26, "2.5e-3",
         [](const Module1& m) { EXPECT_EQ(double{m.Q_417.scanInterval}, 0.0025); }},
        {"TEXT", 32, "TEXT", [](const Module1& m) { EXPECT_EQ(m.notTextFlag, 0); }},
        {"text", 32, "text", [](const Module1& m) { EXPECT_EQ(m.notTextFlag, 0); }},
        {"Text", 32, "Text", [](const Module1& m) { EXPECT_EQ(m.notTextFlag, 0); }},
        {"quoted text", 32, "\"tExT\"", [](const Module1& m) { EXPECT_EQ(m.notTextFlag, 0); }},
        {"TEXT with trailing blanks", 32, "TEXT  ",
         [](const Module1& m) { EXPECT_EQ(m.notTextFlag, 0); }},
        {"other word", 32, "BINARY", [](const Module1& m) { EXPECT_EQ(m.notTextFlag, 1); }},
        {"TEXTS", 32, "TEXTS", [](const Module1& m) { EXPECT_EQ(m.notTextFlag, 1); }},
        {"empty text item", 32, "", [](const Module1& m) { EXPECT_EQ(m.notTextFlag, 1); }},
        {"empty numeric item", 12, "", [](const Module1& m) { EXPECT_EQ(m.Q_417.spareA, 0); }},
        {"empty rest of line", 6, "", [](const Module1& m) { EXPECT_EQ(m.Q_417.divideBy, 0); }},
        {"not a number is 0", 3, "abc", [](const Module1& m) { EXPECT_EQ(m.Q_417.modeRegLo, 0); }},
        {"item 7 space letter", 4, "7 x", [](const Module1& m) { EXPECT_EQ(m.Q_417.pollChan, 7); }},
        {"leading blanks skipped", 4, "   1",
         [](const Module1& m) { EXPECT_EQ(m.Q_417.pollChan, 1); }},
        // Leading tabs are skipped like spaces: the port text and the text test
        // look at the item's own characters, and a quote must start the item.
        {"tab before the port", 9, "\tCOM3",
         [](const Module1& m) { EXPECT_EQ(m.Q_417.comPort, 2); }},
        {"tabs and spaces before the port", 9, " \t COM5",
         [](const Module1& m) { EXPECT_EQ(m.Q_417.comPort, 4); }},
        {"tab before TEXT", 32, "\tTEXT", [](const Module1& m) { EXPECT_EQ(m.notTextFlag, 0); }},
        {"tab before a quoted item", 32, "\t\"te,xt\"",
         [](const Module1& m) {
             // The tab is skipped, the quote opens the item and the comma stays inside it. The
             // item is te,xt, which is not the word TEXT in any case, so the flag becomes 1.
             EXPECT_EQ(m.notTextFlag, 1);
             EXPECT_EQ(m.Q_417.convCycles, 3);
             EXPECT_EQ(double{m.Q_417.gain}, 0.5);
         }},
        {"tab before a number", 38, "\t7",
         [](const Module1& m) { EXPECT_EQ(m.Q_417.avgCount, 7); }},
        {"tab before a rest of line", 22, "\t1 remark",
         [](const Module1& m) { EXPECT_EQ(m.Q_417.scanChan, 1); }},
        {"largest single", 14, "3.4028234e38",
         [](const Module1& m) { EXPECT_EQ(m.Q_417.convRate, std::numeric_limits<float>::max()); }},
        {"quoted number", 4, "\"6\"", [](const Module1& m) { EXPECT_EQ(m.Q_417.pollChan, 6); }},
        {"quoted comma", 32, "\"TE,XT\"",
         [](const Module1& m) {
             // TE,XT is one item because a comma between quotes does not separate; it differs from
             // TEXT and sets the flag.
             EXPECT_EQ(m.notTextFlag, 1);
             EXPECT_EQ(m.Q_417.convCycles, 3);  // neighbours still in place
             EXPECT_EQ(double{m.Q_417.gain}, 0.5);
         }},
        {"remark on divideBy", 6, "0   the divider",
         [](const Module1& m) { EXPECT_EQ(m.Q_417.divideBy, 0); }},
        {"remark on adModeMid", 15, "130 ; mode byte, reloaded",
         [](const Module1& m) { EXPECT_EQ(m.Q_417.adModeMid, 130); }},
        {"remark on position 19", 19, "0 not used, really",
         [](const Module1& m) { EXPECT_EQ(m.Q_417.scanChan, 6); }},
        {"remark on scanChan", 22, "1  channel, scanning",
         [](const Module1& m) { EXPECT_EQ(m.Q_417.scanChan, 1); }},
        {"remark on position 28", 28, "0 ' remark",
         [](const Module1& m) { EXPECT_EQ(m.Q_417.dac1volts, 1.25f); }},
        {"remark on position 36", 36, "0 ; last, of six",
         [](const Module1& m) { EXPECT_EQ(double{m.Q_417.gain}, 0.5); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto positions = GoodPositions();
        // Positions count from 1 and the vector from 0, so position 9, the port, is index 8. The
        // list is built anew for each case, so no change carries over to the next.
        positions[static_cast<std::size_t>(c.position - 1)] = c.text;
        ReadResult r;
        ReadText(BuildFile(positions), r);
        EXPECT_TRUE(r.boxes.empty());
        c.check(r.module);
    }
}

// A value that does not fit its conversion fails the whole read, not just its own field: the box
// appears and the defaults replace what was already stored.
TEST(ReadConfigFile, ValuesOutsideTheirConversionTakeTheFailurePath) {
    // The range applies after rounding: 255.5 goes to the even 256 and no longer fits a byte, and
    // 2147483647.5 goes to 2147483648. COM32770 is still 32769 after the 1 is taken off, above the
    // 16-bit limit of 32767. Queue sizes are limited only if they fit 32 bits first: 100000 is cut
    // to 32767 in the table above, but 3e9 fails here. Positions 11, 16 and 36 are not stored, yet
    // their numbers must still be in range.
    const std::vector<std::pair<int, std::string>> cases = {
        {23, "256"},
        {23, "-1"},
        {25, "255.5"},
        {1, "32768"},
        {1, "-32769"},
        {9, "COM32770"},
        {10, "3e9"},
        {11, "-3e9"},
        {16, "2147483648"},
        {36, "1e10 ; remark"},
        {26, "1e400"},
        {29, "-1e999"},
        {38, "2147483647.5"},
        // Numbers a double holds but their 16-bit, 32-bit or byte field does not.
        {38, "1e12"},
        {39, "-1e12"},
        {1, "1e12"},
        {6, "1e12 remark"},
        {22, "-1e300"},
        {23, "1e12"},
        {27, "1e308"},
        {16, "1e12"},
        {9, "COM1e12"},
        {10, "1e12"}};
    for (const auto& [position, text] : cases) {
        SCOPED_TRACE("position " + std::to_string(position) + ": " + text);
        auto positions = GoodPositions();
        positions[static_cast<std::size_t>(position - 1)] = text;
        ReadResult r;
        ReadText(BuildFile(positions), r);
        ExpectFailureBox(r.boxes);
        // With a bad value at position 38 most fields already hold file values, so this also
        // checks that the defaults overwrite them.
        ExpectDefaults(r.module);
    }
}

// Fields are stored as the read goes along. The file stops after the three interval bytes, the
// read of position 26 finds the end and fails, and the defaults then leave those bytes as read.
TEST(ReadConfigFile, FileEndingAfterPosition25KeepsTheIntervalBytes) {
    auto positions = GoodPositions();
    positions.resize(25);
    ReadResult r;
    ReadText(BuildFile(positions), r);
    ExpectFailureBox(r.boxes);
    ExpectDefaults(r.module);
    EXPECT_EQ(r.module.Q_417.intervalLo, 10);
    EXPECT_EQ(r.module.Q_417.intervalMid, 20);
    EXPECT_EQ(r.module.Q_417.intervalHi, 30);
}

TEST(ReadConfigFile, EarlyEndsAtEveryKindOfRead) {
    // Cutting after 5, 14 or 27 values makes the next read, of position 6, 15 or 28, a rest of
    // line; cutting after 0, 1 or 6 makes it a single item. With 38 just the last value is
    // missing, and that is still a failure.
    for (std::size_t keep : {0u, 1u, 5u, 6u, 14u, 27u, 38u}) {
        SCOPED_TRACE("positions kept: " + std::to_string(keep));
        auto positions = GoodPositions();
        positions.resize(keep);
        ReadResult r;
        ReadText(BuildFile(positions), r);
        ExpectFailureBox(r.boxes);
        ExpectDefaults(r.module);
    }
}

// CR, LF and the pair are equal as line ends, and the reader counts positions rather than lines,
// so the seven-line layout is not required.
TEST(ReadConfigFile, LineEndsAndLayouts) {
    const auto positions = GoodPositions();
    std::string eachOnItsOwnLine;
    // No commas at all: a line end closes an item just as a comma does, and a rest-of-line
    // position simply takes its whole line.
    for (const auto& p : positions) eachOnItsOwnLine += p + "\r\n";
    // The substr case drops the two characters of the final line end, so the last value is closed
    // by the end of the file. In the last case the open quote and 1e999 would spoil the read if
    // the reader went past position 39.
    const std::vector<std::pair<const char*, std::string>> files = {
        {"lone CR", BuildFile(positions, "\r")},
        {"lone LF", BuildFile(positions, "\n")},
        {"no line end after the last value",
         BuildFile(positions).substr(0, BuildFile(positions).size() - 2)},
        {"each value on its own line", eachOnItsOwnLine},
        {"text after position 39 is not read", BuildFile(positions) + "garbage,\"\r\n1e999\r\n"},
    };
    for (const auto& [name, text] : files) {
        SCOPED_TRACE(name);
        ReadResult r;
        ReadText(text, r);
        EXPECT_TRUE(r.boxes.empty());
        EXPECT_EQ(r.module.Q_417.divideBy, 4);
        EXPECT_EQ(r.module.Q_417.comPort, 3);
        EXPECT_EQ(r.module.Q_417.scanChan, 6);
        EXPECT_EQ(r.module.Q_417.rateReload, 86);
    }
}

TEST(ReadConfigFile, RestOfLineEndsTheLineWhateverFollows) {
    // Position 6 takes the rest of line 1, commas included; position 7 starts line 2.
    auto positions = GoodPositions();
    // Index 5 is position 6. Its number is read from the start of "4,99,98" and stops at the first
    // comma.
    positions[5] = "4,99,98";
    ReadResult r;
    ReadText(BuildFile(positions), r);
    EXPECT_TRUE(r.boxes.empty());
    EXPECT_EQ(r.module.Q_417.divideBy, 4);
    // Would be 99 if position 6 ended at its comma like an ordinary item.
    EXPECT_EQ(r.module.Q_417.dacEnable, 5);
}

// Takes the longest number at the start of the text and ignores what follows; a text without one
// gives 0, not an error.
TEST(ParseLeadingNumber, Cases) {
    // Blanks, tabs and line feeds are skipped even between digits, so " 1 2 3" is 123 and "1 e 2"
    // is 100. D works as an exponent letter like E. An exponent without digits is dropped, which
    // makes "1e+" and "1ex" 1. A value too small for a double, as in 1e-400, becomes 0.
    const std::vector<std::pair<std::string, double>> cases = {
        {"12abc", 12},   {"1,000", 1},     {"", 0},        {"abc", 0},
        {" 1 2 3", 123}, {"\t-4.5", -4.5}, {"1\n2", 12},   {"1e3", 1000},
        {"1E3", 1000},   {"1D2", 100},     {"1d-2", 0.01}, {"1 e 2", 100},
        {"1e", 1},       {"1e+", 1},       {"1ex", 1},     {"1.2.3", 1.2},
        {".5", 0.5},     {"-.5", -0.5},    {"+7", 7},      {"- 5", -5},
        {"&H10", 0},     {"0x10", 0},      {"-", 0},       {".", 0},
        {"1e-400", 0},   {"007", 7},       {"3.", 3},      {"2.5e-3x", 0.0025},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE("'" + text + "'");
        const auto value = Module1::ParseLeadingNumber(text);
        ASSERT_TRUE(value.has_value());
        // Compared exactly: "1d-2" must give the same double as the literal 0.01.
        EXPECT_EQ(*value, expected);
    }
}

// Overflow is the one case here without a value. The largest double is about 1.8e308, so 1e308
// still fits, while 400 nines are close to 1e400 and do not.
TEST(ParseLeadingNumber, NumberTooLargeIsAnError) {
    EXPECT_FALSE(Module1::ParseLeadingNumber("1e400").has_value());
    EXPECT_FALSE(Module1::ParseLeadingNumber("-1e400").has_value());
    EXPECT_FALSE(Module1::ParseLeadingNumber(std::string(400, '9')).has_value());
    EXPECT_TRUE(Module1::ParseLeadingNumber("1e308").has_value());
}

// Whatever bytes the file holds, the reader returns, shows at most one box,
// and a shown box always means the defaults were stored.
TEST(ReadConfigFile, MalformedFilesNeverCrashAndFailToTheDefaults) {
    // Mixes good values with separators, single quotes that open without closing, numbers out of
    // range and bytes that are not text. The NUL piece is built with a count because the literal
    // "\0" would convert to an empty string.
    const std::vector<std::string> pieces = {"0",
                                             "7",
                                             "255",
                                             "256",
                                             "-1",
                                             "1e999",
                                             "1D3",
                                             "3.5",
                                             ",",
                                             ",,",
                                             "\r",
                                             "\n",
                                             "\r\n",
                                             "\"",
                                             "\"a,b\"",
                                             "COM",
                                             "COM9",
                                             "TEXT",
                                             " ",
                                             "\t",
                                             "x",
                                             "1,000",
                                             "9999999999",
                                             std::string(1, '\0'),
                                             std::string(300, '9'),
                                             "\xff\xfe"};
    // The fixed seed repeats the same files on each run with the same standard library, so the
    // file number in a failure message is enough to find the input again.
    std::mt19937 rng(417);
    for (int file = 0; file < 300; ++file) {
        std::string text;
        // Up to 120 pieces, enough to reach the 39 positions at times; 0 pieces give an empty
        // file.
        const int count = std::uniform_int_distribution<int>(0, 120)(rng);
        for (int i = 0; i < count; ++i)
            text += pieces[std::uniform_int_distribution<size_t>(0, pieces.size() - 1)(rng)];
        SCOPED_TRACE("file " + std::to_string(file));
        ReadResult r;
        ReadText(text, r);
        ASSERT_LE(r.boxes.size(), 1u);
        // A random file may also read through to the end. It then shows no box, and its values are
        // not examined.
        if (r.boxes.size() == 1) {
            ExpectFailureBox(r.boxes);
            ExpectDefaults(r.module);
        }
    }
}

// With a handler set, the error box goes to it and nothing modal is shown;
// without one, the real box again.
TEST(ReadConfigFile, ErrorBoxHandlerTakesTheBoxInsteadOfAModalLoop) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    std::vector<QString> handled;
    // The handler is static and keeps a reference to the local vector, so it must be removed
    // before handled goes out of scope.
    Module1::setErrorBoxHandler([&handled](const QString& text) { handled.push_back(text); });
    Module1 m;
    {
        // Here the answerer is a watcher: it would record and close a real box, so a handler that
        // is bypassed gives a failed check instead of a test that hangs. The block ends its life
        // before the second answerer starts.
        BoxAnswerer answerer;
        m.ReadConfigFile(dir.path().toStdString());
        EXPECT_TRUE(answerer.boxes().empty());
    }
    ASSERT_EQ(handled.size(), 1u);
    EXPECT_EQ(handled[0], Module1::configFailureMessage());
    ExpectDefaults(m);

    // Clearing the handler brings the modal box back, which needs the new answerer below to be
    // closed.
    Module1::setErrorBoxHandler(nullptr);
    BoxAnswerer answerer;
    Module1::ShowErrorBox(QStringLiteral("shown"));
    ASSERT_EQ(answerer.boxes().size(), 1u);
    EXPECT_EQ(answerer.boxes()[0].text, QStringLiteral("shown"));
    // Still the one text from the first part: the cleared handler was not called again.
    EXPECT_EQ(handled.size(), 1u);
}
