// q417link.dll exports exactly the C API under the plain names, imports
// nothing but the system's own DLLs, and ships a module-definition file that
// lists the same exports. The export and import tables are read from the
// file itself.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <set>

#include "win_support.h"

namespace q417win {
namespace {

// Each function with the bytes of its arguments on 32-bit Windows.
const std::vector<std::pair<std::string, int>> kApi = {
    {"SetPtrs", 12},         {"SetPortDevice", 8},  {"SignOn", 8},
    {"CloseDevice", 0},      {"GetOneScan", 0},     {"GetVoltage", 0},
    {"GetConversion", 0},    {"Gconv", 0},          {"ClearVoltageArray", 0},
    {"SysCal", 0},           {"OffsetCal", 0},      {"FullScaleCal", 0},
    {"StartScanning", 8},    {"StopScanning", 0},   {"GetNumScansInBuffer", 0},
    {"CheckScanTime", 12},   {"RemFromBuffer", 4},  {"SetChanCode", 0},
    {"SetDigOut", 0},        {"GetDigIn", 4},       {"ChangeAnalogOutput", 4},
    {"GetVer", 0},           {"GetCheckSum", 0},    {"SendADMode", 0},
    {"EchoTest", 0},         {"GetLastFailure", 8}, {"GetPortHandle", 4},
    {"StartScanningNow", 8}, {"GetScanSlot", 12},
};

// Going through a set drops repeats, so a comparison with these names says nothing about how often
// each occurs.
std::set<std::string> api_names() {
    std::set<std::string> names;
    for (const auto& f : kApi) names.insert(f.first);
    return names;
}

// The parts of a PE image this test reads.
class PeImage {
  public:
    // Parsing runs in the constructor body, after data_ and the default member values are set. A
    // file that can't be read gives an empty string, which leaves ok() false.
    explicit PeImage(const std::string& path) : data_(read_file(path)) { parse(); }

    bool ok() const { return ok_; }
    uint16_t machine() const { return machine_; }
    // 0x20b marks the 64-bit PE32+ layout; 32-bit images carry 0x10b.
    bool is64() const { return magic_ == 0x20b; }

    // Walks the export directory's name table: the number of names is at +24, the address of the
    // table at +32, and each entry is a four-byte RVA of a string. An image without an export
    // directory gives an empty list.
    std::vector<std::string> exports() const {
        std::vector<std::string> names;
        if (exportRva_ == 0) return names;
        const size_t dir = offset_of(exportRva_);
        if (dir == 0) return names;
        const uint32_t count = u32(dir + 24);
        const size_t table = offset_of(u32(dir + 32));
        for (uint32_t i = 0; i < count && table != 0; ++i) names.push_back(str(u32(table + 4 * i)));
        return names;
    }

    std::vector<std::string> imported_dlls() const {
        std::vector<std::string> names;
        if (importRva_ == 0) return names;
        // Import descriptors are 20 bytes each, with the DLL name's RVA at +12. A zero name ends
        // the array; the size check also stops the walk at the end of the file.
        for (size_t d = offset_of(importRva_); d != 0 && d + 20 <= data_.size(); d += 20) {
            const uint32_t nameRva = u32(d + 12);
            if (nameRva == 0) break;
            names.push_back(str(nameRva));
        }
        return names;
    }

  private:
    // Little-endian read that yields 0 past the end of the data. The uint8_t casts keep bytes
    // above 0x7F from sign-extending: 64 86 becomes 0x8664.
    uint16_t u16(size_t at) const {
        if (at + 2 > data_.size()) return 0;
        return static_cast<uint16_t>(static_cast<uint8_t>(data_[at]) |
                                     static_cast<uint8_t>(data_[at + 1]) << 8);
    }
    // The upper half is widened before the shift, since a uint16_t promotes to int and 0x8664 <<
    // 16 would overflow it.
    uint32_t u32(size_t at) const { return u16(at) | static_cast<uint32_t>(u16(at + 2)) << 16; }

    // File offset of a relative virtual address, 0 when no section holds it.
    size_t offset_of(uint32_t rva) const {
        // With a section at RVA 0x1000 stored at file offset 0x400, RVA 0x1010 maps to 0x410. Zero
        // can mean "not found" because offset 0 holds the MZ header.
        for (const Section& s : sections_) {
            if (rva >= s.rva && rva < s.rva + std::max(s.size, s.rawSize)) {
                return s.raw + (rva - s.rva);
            }
        }
        return 0;
    }
    // A name runs to its NUL, or to the end of the file if there is none; an RVA outside the
    // sections gives an empty string.
    std::string str(uint32_t rva) const {
        const size_t at = offset_of(rva);
        if (at == 0) return {};
        const size_t end = data_.find('\0', at);
        return data_.substr(at, end == std::string::npos ? std::string::npos : end - at);
    }

    void parse() {
        if (data_.size() < 0x40 || data_.compare(0, 2, "MZ") != 0) return;
        const size_t pe = u32(0x3C);
        // The explicit length keeps both NULs in the signature; a plain literal would end after
        // "PE" and never equal four bytes.
        if (data_.compare(pe, 4, std::string("PE\0\0", 4)) != 0) return;
        const size_t coff = pe + 4;
        machine_ = u16(coff);
        const uint16_t sectionCount = u16(coff + 2);
        const uint16_t optionalSize = u16(coff + 16);
        const size_t opt = coff + 20;
        magic_ = u16(opt);
        // The data directories start 16 bytes later in PE32+, so magic_ has to be read first.
        // Entries are 8 bytes: exports first, imports second.
        const size_t directories = opt + (is64() ? 112 : 96);
        exportRva_ = u32(directories);
        importRva_ = u32(directories + 8);
        // The section table follows the optional header, whose size comes from the COFF header.
        // Each entry is 40 bytes.
        for (size_t s = opt + optionalSize, i = 0; i < sectionCount; ++i, s += 40) {
            sections_.push_back(Section{u32(s + 12), u32(s + 8), u32(s + 16), u32(s + 20)});
        }
        ok_ = true;
    }

    // parse() fills this by position, so the field order must match its initializer.
    struct Section {
        uint32_t rva, size, rawSize, raw;
    };
    std::string data_;
    bool ok_ = false;
    uint16_t machine_ = 0;
    uint16_t magic_ = 0;
    // Zero means the image has no such table.
    uint32_t exportRva_ = 0;
    uint32_t importRva_ = 0;
    std::vector<Section> sections_;
};

std::string lower(std::string s) {
    // tolower is undefined for negative values, hence the unsigned char cast.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

TEST(Exports, ExactlyTheCApiUnderPlainNames) {
    const PeImage image(program_dir() + "\\q417link.dll");
    ASSERT_TRUE(image.ok());
    // The DLL is built for the machine this test is built for.
    EXPECT_EQ(image.machine(), sizeof(void*) == 8 ? 0x8664 : 0x14c);
    EXPECT_EQ(image.is64(), sizeof(void*) == 8);
    const std::vector<std::string> exported = image.exports();
    EXPECT_EQ(std::set<std::string>(exported.begin(), exported.end()), api_names());
    // The set comparison hides a name exported twice; the count reveals it.
    EXPECT_EQ(exported.size(), kApi.size());
}

TEST(Exports, ImportsOnlyTheSystemsOwnDlls) {
    const PeImage image(program_dir() + "\\q417link.dll");
    ASSERT_TRUE(image.ok());
    const std::vector<std::string> dlls = image.imported_dlls();
    // Without this, an empty list would pass the loop below unchecked.
    ASSERT_FALSE(dlls.empty());
    for (const std::string& dll : dlls) {
        EXPECT_TRUE(lower(dll) == "kernel32.dll" || lower(dll) == "msvcrt.dll") << dll;
    }
}

TEST(Exports, FoundByPlainNameOnly) {
    const HMODULE module = LoadLibraryA("q417link.dll");
    ASSERT_NE(module, nullptr);
    for (const auto& [name, bytes] : kApi) {
        EXPECT_NE(GetProcAddress(module, name.c_str()), nullptr) << name;
        // For SignOn the names that must not resolve are SignOn@8 and _SignOn@8.
        const std::string decorated = name + "@" + std::to_string(bytes);
        EXPECT_EQ(GetProcAddress(module, decorated.c_str()), nullptr) << decorated;
        EXPECT_EQ(GetProcAddress(module, ("_" + decorated).c_str()), nullptr) << decorated;
    }
    FreeLibrary(module);
}

TEST(Exports, ModuleDefinitionFileListsTheSameExports) {
    // read_file keeps CRLF line ends, so they are reduced to LF before the header is compared.
    const std::string def = lf_only(read_file(program_dir() + "\\q417link.def"));
    ASSERT_EQ(def.rfind("LIBRARY q417link.dll\nEXPORTS\n", 0), 0u) << def;
    std::istringstream in(def.substr(std::strlen("LIBRARY q417link.dll\nEXPORTS\n")));
    std::set<std::string> listed;
    // Splits at whitespace, so any word after the header counts as an export name.
    for (std::string name; in >> name;) listed.insert(name);
    // On 32-bit Windows each name carries the bytes of its __stdcall
    // arguments, as the librarians of other toolchains expect.
    std::set<std::string> expected;
    for (const auto& [name, bytes] : kApi) {
        // 64-bit Windows expects plain SignOn, 32-bit SignOn@8.
        expected.insert(sizeof(void*) == 8 ? name : name + "@" + std::to_string(bytes));
    }
    EXPECT_EQ(listed, expected);
}

}  // namespace
}  // namespace q417win
