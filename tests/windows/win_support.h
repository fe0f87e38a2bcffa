// Support for the Windows test programs: q417link.dll loaded by file name
// and looked up function by function (as host programs bind it), a fresh
// current directory per test, and the traces of the virtual instruments.
//
// The instruments are Linux q417sim processes; COM names of the wine
// prefix lead to them (tests/windows/wine_ports.sh), and each prints every
// packet it receives or sends to STATE/simN.log, where STATE is the Linux
// path in Q417_WINE_STATE.
#pragma once

#include <windows.h>
// (windows.h first: the headers below rely on its types.)
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "demo_record.h"
#include "exported_api.h"
#include "q417link.h"

namespace q417win {

// The library's exported functions, resolved by name from one module.
class Library {
  public:
    explicit Library(std::string file = "q417link.dll") : file_(std::move(file)) {}
    ~Library() { unload(); }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    bool load() {
        module_ = LoadLibraryA(file_.c_str());
        if (module_ == nullptr) return false;
        bool all = true;
#define Q417_RESOLVE(name)                                                 \
    name = reinterpret_cast<decltype(&::name)>(                            \
        reinterpret_cast<void (*)(void)>(GetProcAddress(module_, #name))); \
    all = all && (name != nullptr);
        Q417_EXPORTED_API(Q417_RESOLVE)
#undef Q417_RESOLVE
        return all;
    }

    // FreeLibrary of the only reference: the library's unload hook runs.
    bool unload() {
        if (module_ == nullptr) return true;
        const bool freed = FreeLibrary(module_) != 0;
        module_ = nullptr;
        return freed;
    }
    HMODULE module() const {
        return module_;
    }

    Q417_EXPORTED_API(Q417_API_MEMBER)

  private:
    std::string file_;
    HMODULE module_ = nullptr;
};

// The demonstration program's built-in record, with a one-reading average,
// reading input 0.
inline DeviceParams default_record() {
    DeviceParams r = q417support::demo_record();
    r.scanChan = 0;
    r.pollChan = 0;
    return r;
}

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline std::string lf_only(std::string text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out += text[i];
    }
    return out;
}

inline size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
        ++n;
    return n;
}

inline bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

inline int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The directory of the running test program (where q417link.dll is).
inline std::string program_dir() {
    char path[MAX_PATH] = "";
    GetModuleFileNameA(nullptr, path, sizeof path);
    std::string p = path;
    const size_t slash = p.find_last_of("\\/");
    return slash == std::string::npos ? std::string(".") : p.substr(0, slash);
}

// A Linux path as wine's Z: drive shows it.
inline std::string from_linux(const std::string& path) {
    std::string out = "Z:";
    for (char c : path) out += c == '/' ? '\\' : c;
    return out;
}

inline std::string state_dir() {
    const char* s = std::getenv("Q417_WINE_STATE");
    return s != nullptr ? from_linux(s) : std::string();
}

// The packets one instrument has traced since the mark was taken: lines of
// the form "  12.345 -> digital-out            02 A5 A7".
class Trace {
  public:
    explicit Trace(int com) : path_(state_dir() + "\\sim" + std::to_string(com) + ".log") {
        mark();
    }
    void mark() { from_ = read_file(path_).size(); }

    // The traced lines since the mark.
    std::vector<std::string> lines() const {
        const std::string text = read_file(path_);
        std::vector<std::string> out;
        std::istringstream in(from_ < text.size() ? text.substr(from_) : std::string());
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

    // The packets of one kind and direction ("->" to the instrument, "<-"
    // from it) since the mark, as their hex bytes.
    std::vector<std::string> packets(const std::string& dir, const std::string& kind) const {
        std::vector<std::string> out;
        for (const std::string& line : lines()) {
            std::istringstream words(line);
            std::string time, d, k;
            words >> time >> d >> k;
            if (d != dir || k != kind) continue;
            std::string rest;
            std::getline(words, rest);
            const size_t start = rest.find_first_not_of(' ');
            out.push_back(start == std::string::npos ? std::string() : rest.substr(start));
        }
        return out;
    }

    // Waits (the instrument prints its trace every 100 ms) until the
    // packets of that kind since the mark hold `expected` one after another
    // (others may come before and after, such as the tail of an exchange
    // that ended just before the mark). True when they do in time.
    bool await(const std::string& dir, const std::string& kind,
               const std::vector<std::string>& expected, int timeoutMs = 3000) const {
        const int64_t deadline = now_ms() + timeoutMs;
        for (;;) {
            const std::vector<std::string> p = packets(dir, kind);
            for (size_t i = 0; i + expected.size() <= p.size(); ++i) {
                if (std::equal(expected.begin(), expected.end(), p.begin() + i)) return true;
            }
            if (now_ms() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // Waits until at least n packets of that kind are there; returns them.
    std::vector<std::string> awaitCount(const std::string& dir, const std::string& kind, size_t n,
                                        int timeoutMs = 3000) const {
        const int64_t deadline = now_ms() + timeoutMs;
        for (;;) {
            std::vector<std::string> p = packets(dir, kind);
            if (p.size() >= n || now_ms() >= deadline) return p;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

  private:
    std::string path_;
    size_t from_ = 0;
};

// A fresh, empty current directory for one test (where debug.txt lands).
class ScratchDir {
  public:
    ScratchDir() {
        char base[MAX_PATH] = "";
        GetTempPathA(sizeof base, base);
        char previous[MAX_PATH] = "";
        GetCurrentDirectoryA(sizeof previous, previous);
        previous_ = previous;
        for (unsigned n = GetCurrentProcessId() * 1000u;; ++n) {
            path_ = std::string(base) + "q417win-" + std::to_string(n);
            if (CreateDirectoryA(path_.c_str(), nullptr)) break;
            if (GetLastError() != ERROR_ALREADY_EXISTS) break;
        }
        SetCurrentDirectoryA(path_.c_str());
    }
    ~ScratchDir() {
        SetCurrentDirectoryA(previous_.c_str());
        remove_tree(path_);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "\\" + name; }

  private:
    static void remove_tree(const std::string& dir) {
        WIN32_FIND_DATAA fd;
        const HANDLE h = FindFirstFileA((dir + "\\*").c_str(), &fd);
        if (h != INVALID_HANDLE_VALUE) {
            do {
                const std::string name = fd.cFileName;
                if (name == "." || name == "..") continue;
                const std::string full = dir + "\\" + name;
                if ((fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
                    remove_tree(full);
                } else {
                    DeleteFileA(full.c_str());
                }
            } while (FindNextFileA(h, &fd));
            FindClose(h);
        }
        RemoveDirectoryA(dir.c_str());
    }

    std::string path_;
    std::string previous_;
};

}  // namespace q417win
