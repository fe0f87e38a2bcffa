// The library's exported functions, resolved by name from one dlopen handle:
// the end-to-end tests and the benchmarks call the built library as a program
// that loads it would.
#pragma once

#include <dlfcn.h>

#include <string>

#include "exported_api.h"
#include "q417link.h"

namespace q417test {

class LoadedLibrary {
  public:
    LoadedLibrary() = default;
    ~LoadedLibrary() { unload(); }
    LoadedLibrary(const LoadedLibrary&) = delete;
    LoadedLibrary& operator=(const LoadedLibrary&) = delete;

    // False when the file does not load or lacks one of the exports.
    bool load(const std::string& path) {
        handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr) return false;
        bool all = true;
#define Q417_RESOLVE(name)                                             \
    name = reinterpret_cast<decltype(&::name)>(dlsym(handle_, #name)); \
    all = all && (name != nullptr);
        Q417_EXPORTED_API(Q417_RESOLVE)
#undef Q417_RESOLVE
        return all;
    }

    // dlclose of the only handle: the library's unload hook runs.
    bool unload() {
        if (handle_ == nullptr) return true;
        const bool closed = dlclose(handle_) == 0;
        handle_ = nullptr;
        return closed;
    }
    bool loaded() const {
        return handle_ != nullptr;
    }

    Q417_EXPORTED_API(Q417_API_MEMBER)

  private:
    void* handle_ = nullptr;
};

}  // namespace q417test
