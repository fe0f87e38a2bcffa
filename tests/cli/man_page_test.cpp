// Each program's --help against the man page help2man made of it (the
// build's docs/<program>.1.gz): every entry of --help (an option, a command,
// an exit status) is an entry of its own in the page under the same tag,
// every option --help names has an entry, and every line of its examples
// comes out as a line of its own in the page's EXAMPLES, not run together
// with the next. The page's roff is read as man lays it out: text lines in
// fill mode make one paragraph until a break, in no-fill mode one line each.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string output_of(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
    return out;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Runs of white space as one space, none at the ends.
std::string collapsed(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == ' ' || c == '\t') {
            if (!out.empty() && out.back() != ' ') out += ' ';
        } else {
            out += c;
        }
    }
    if (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// ---- what --help says ----

struct Help {
    std::vector<std::string> tags;      // each entry's tag: "--mqtt-key FILE", "scan --time S", "2"
    std::vector<std::string> runInto;   // option lines whose description follows one space only
    std::set<std::string> mentioned;    // every --option named outside the examples
    std::vector<std::string> examples;  // the lines under "Examples:"
};

size_t indent_of(const std::string& line) {
    return line.find_first_not_of(' ') == std::string::npos ? line.size()
                                                            : line.find_first_not_of(' ');
}

Help read_help(const std::string& text) {
    Help h;
    const std::vector<std::string> lines = lines_of(text);
    const std::regex option("^-[-A-Za-z0-9]+,?$");
    const std::regex lowerCase("[a-z]");
    const std::regex named("(^|[^A-Za-z0-9-])(--[a-z][a-z0-9-]*)");
    std::string section;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (!line.empty() && line[0] != ' ' && line.back() == ':') {
            section = line;
            continue;
        }
        if (section == "Examples:") {
            // (They may name other programs' options too.)
            if (!collapsed(line).empty()) h.examples.push_back(collapsed(line));
            continue;
        }
        for (std::sregex_iterator m(line.begin(), line.end(), named), end; m != end; ++m)
            h.mentioned.insert((*m)[2]);
        if (indent_of(line) != 2) continue;
        const std::string body = line.substr(2);
        const bool deeperNext = i + 1 < lines.size() && indent_of(lines[i + 1]) > 4 &&
                                indent_of(lines[i + 1]) < lines[i + 1].size();
        if (body[0] == '-' && std::regex_match(body.substr(0, body.find(' ')), option)) {
            // An option's tag: its names, then the names of its arguments
            // (no lower-case letters in them), up to two spaces.
            const std::string upToGap = body.substr(0, body.find("  "));
            std::istringstream words(upToGap);
            std::string tag;
            for (std::string w; words >> w;) {
                const bool name = std::regex_match(w, option);
                const bool argument = !tag.empty() && !std::regex_search(w, lowerCase);
                if (!name && !argument) break;
                tag += (tag.empty() ? "" : " ") + w;
            }
            if (tag != upToGap) h.runInto.push_back(line);
            h.tags.push_back(tag);
            continue;
        }
        // A command or an exit status: a tag, then two spaces or the next
        // line for its description. Anything else is prose.
        const size_t gap = body.find("  ");
        if (gap != std::string::npos) {
            h.tags.push_back(body.substr(0, gap));
        } else if (deeperNext) {
            h.tags.push_back(body);
        }
    }
    return h;
}

// ---- what the man page says ----

struct Unit {
    std::string section;
    std::string text;
    bool tag = false;  // the tag of a .TP entry
};

std::string decoded(std::string s) {
    const std::pair<const char*, const char*> escapes[] = {
        {"\\-", "-"}, {"\\(mc", "\u00B5"}, {"\\(aq", "'"}, {"\\fB", ""},
        {"\\fI", ""}, {"\\fR", ""},        {"\\fP", ""},   {"\\,", ""},
        {"\\/", ""},  {"\\&", ""},         {"\\e", "\\"},
    };
    for (const auto& [from, to] : escapes) {
        for (size_t at = 0; (at = s.find(from, at)) != std::string::npos;) {
            s.replace(at, std::strlen(from), to);
            at += std::strlen(to);
        }
    }
    return s;
}

// The arguments of a font macro (.B, .BR, ...): alternating ones are set
// side by side, .B and .I join theirs with spaces.
std::string font_macro_text(const std::string& macro, const std::string& args) {
    std::vector<std::string> words;
    std::string word;
    bool quoted = false;
    for (char c : args) {
        if (c == '"') {
            quoted = !quoted;
        } else if (c == ' ' && !quoted) {
            if (!word.empty()) words.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty()) words.push_back(word);
    std::string out;
    const bool alternating = macro.size() == 3;
    for (const std::string& w : words) out += (out.empty() || alternating ? "" : " ") + w;
    return decoded(out);
}

std::vector<Unit> read_man(const std::string& roff) {
    std::vector<Unit> units;
    std::string section, paragraph;
    bool fill = true, nextIsTag = false;
    const auto flush = [&] {
        if (!collapsed(paragraph).empty()) units.push_back({section, collapsed(paragraph), false});
        paragraph.clear();
    };
    const auto text = [&](const std::string& t) {
        if (nextIsTag) {
            flush();
            units.push_back({section, collapsed(t), true});
            nextIsTag = false;
        } else if (!fill) {
            flush();
            units.push_back({section, collapsed(t), false});
        } else {
            paragraph += " " + t;
        }
    };
    const std::set<std::string> breaks = {".PP", ".LP", ".P",  ".IP", ".HP", ".sp",
                                          ".br", ".RS", ".RE", ".SS", ".TH"};
    const std::set<std::string> fonts = {".B", ".I", ".BR", ".RB", ".BI", ".IB", ".IR", ".RI"};
    for (const std::string& line : lines_of(roff)) {
        if (line.rfind(".\\\"", 0) == 0) continue;  // a comment
        if (line.empty() || line[0] != '.') {
            text(decoded(line));
            continue;
        }
        const size_t space = line.find(' ');
        const std::string macro = line.substr(0, space);
        const std::string args = space == std::string::npos ? "" : line.substr(space + 1);
        if (macro == ".SH") {
            flush();
            section = font_macro_text(".B", args);
        } else if (macro == ".TP") {
            flush();
            nextIsTag = true;
        } else if (macro == ".nf" || macro == ".fi") {
            flush();
            fill = macro == ".fi";
        } else if (fonts.count(macro) != 0) {
            text(font_macro_text(macro, args));
        } else if (breaks.count(macro) != 0) {
            flush();
        }
    }
    flush();
    return units;
}

// ---- the programs ----

struct Program {
    const char* name;
    const char* path;
};

class ManPage : public ::testing::TestWithParam<Program> {
  protected:
    void SetUp() override {
        const Program& p = GetParam();
        help_ = read_help(output_of(std::string("'") + p.path + "' --help"));
        const std::string roff =
            output_of(std::string("gzip -dc '") + Q417_MAN_DIR + "/" + p.name + ".1.gz'");
        ASSERT_NE(roff.find(".SH NAME"), std::string::npos) << "no man page for " << p.name;
        man_ = read_man(roff);
        ASSERT_GT(help_.tags.size(), 5u);
    }
    Help help_;
    std::vector<Unit> man_;
};

TEST_P(ManPage, EveryEntryOfHelpIsAnEntryOfItsOwn) {
    std::set<std::string> tags;
    for (const Unit& u : man_)
        if (u.tag) tags.insert(u.text);
    for (const std::string& t : help_.tags) EXPECT_EQ(tags.count(t), 1u) << "no entry " << t;
    // help2man tells a tag from its description by two spaces.
    EXPECT_EQ(help_.runInto, std::vector<std::string>{});
}

TEST_P(ManPage, EveryOptionNamedHasAnEntry) {
    std::set<std::string> inTags;
    for (const std::string& t : help_.tags) {
        std::istringstream words(t);
        for (std::string w; words >> w;) {
            if (!w.empty() && w.back() == ',') w.pop_back();
            inTags.insert(w);
        }
    }
    for (const std::string& o : help_.mentioned) EXPECT_EQ(inTags.count(o), 1u) << o;
}

// The programs whose --help gives examples.
class ManPageExamples : public ManPage {};

TEST_P(ManPageExamples, EachExampleLineComesOutOnItsOwn) {
    std::set<std::string> lines;
    bool anyExamples = false;
    for (const Unit& u : man_) {
        if (u.section != "EXAMPLES") continue;
        anyExamples = true;
        lines.insert(u.text);
    }
    ASSERT_FALSE(help_.examples.empty());
    ASSERT_TRUE(anyExamples);
    for (const std::string& e : help_.examples) EXPECT_EQ(lines.count(e), 1u) << e;
}

INSTANTIATE_TEST_SUITE_P(Programs, ManPage,
                         ::testing::Values(Program{"q417cli", Q417CLI_PATH},
                                           Program{"q417sim", Q417SIM_PATH}
#ifdef Q417SCOPE_PATH
                                           ,
                                           Program{"q417scope", Q417SCOPE_PATH}
#endif
                                           ),
                         [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Programs, ManPageExamples,
                         ::testing::Values(Program{"q417cli", Q417CLI_PATH}
#ifdef Q417SCOPE_PATH
                                           ,
                                           Program{"q417scope", Q417SCOPE_PATH}
#endif
                                           ),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
