// The built shared library exports exactly its C API and can be unloaded.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#include "exported_api.h"

namespace {

// Returns what the command wrote to standard output, or an empty string when the pipe can't be
// opened. The exit status is not looked at, so callers assert that the text isn't empty before
// they trust a comparison.
std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buf[512];
    while (fgets(buf, sizeof buf, pipe) != nullptr) out += buf;
    pclose(pipe);
    return out;
}

// Turns each entry of the export list into a string literal followed by a comma, so the set is
// built from the header's own list.
#define Q417_API_NAME(name) #name,
const std::set<std::string> kApi = {Q417_EXPORTED_API(Q417_API_NAME)};
#undef Q417_API_NAME

TEST(Exports, ExactlyTheCApi) {
    const std::string listing =
        run(std::string("nm -D --defined-only --format=posix '") + Q417LINK_PATH + "'");
    ASSERT_FALSE(listing.empty());
    std::set<std::string> exported;
    size_t pos = 0;
    while (pos < listing.size()) {
        const size_t end = listing.find('\n', pos);
        const std::string line = listing.substr(pos, end - pos);
        // The last line may lack a newline. find then gives npos, substr clamps the huge count to
        // the rest, and pos moves to the end so the loop stops.
        pos = end == std::string::npos ? listing.size() : end + 1;
        const size_t space = line.find(' ');
        if (space == std::string::npos) continue;
        const char kind = line[space + 1];
        // In the posix format the type letter follows the name and one space. Symbols of other
        // kinds are left out of the comparison.
        if (kind == 'T' || kind == 'D' || kind == 'B' || kind == 'W' || kind == 'u')
            exported.insert(line.substr(0, space));
    }
    EXPECT_EQ(exported, kApi);
}

TEST(Exports, NoUniqueSymbolsAndASoname) {
    const std::string symbols = run(std::string("readelf -sW '") + Q417LINK_PATH + "'");
    ASSERT_FALSE(symbols.empty());
    // The GNU loader never unloads a library that has bound a unique symbol, so one of these would
    // also defeat UnloadsOnTheLastClose.
    EXPECT_EQ(symbols.find("UNIQUE"), std::string::npos);
    const std::string dynamic = run(std::string("readelf -d '") + Q417LINK_PATH + "'");
    EXPECT_NE(dynamic.find("Library soname: [libq417link.so.1]"), std::string::npos);
}

TEST(Exports, UnloadsOnTheLastClose) {
    void* handle = dlopen(Q417LINK_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    for (const std::string& name : kApi) EXPECT_NE(dlsym(handle, name.c_str()), nullptr) << name;
    ASSERT_EQ(dlclose(handle), 0);
    // RTLD_NOLOAD gives a handle only for a library still in memory, so null shows that dlclose
    // really unloaded it.
    EXPECT_EQ(dlopen(Q417LINK_PATH, RTLD_NOW | RTLD_NOLOAD), nullptr);
}

}  // namespace
