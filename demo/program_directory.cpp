/*
 * Takes the running executable's folder from Linux's /proc/self/exe link and joins names to
 * folders.
 */
#include "program_directory.h"

#include <unistd.h>

#include <vector>

std::string program_directory() {
    std::vector<char> buffer(4096);
    for (;;) {
        const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) return ".";
        // readlink truncates silently and adds no terminator, so only a count below the buffer
        // size proves the path whole; otherwise the buffer doubles.
        if (static_cast<std::size_t>(n) < buffer.size()) {
            std::string path(buffer.data(), static_cast<std::size_t>(n));
            const auto slash = path.rfind('/');
            if (slash == std::string::npos) return ".";
            return slash == 0 ? std::string("/") : path.substr(0, slash);
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::string join_path(const std::string& dir, const std::string& name) {
    if (!dir.empty() && dir.back() == '/') return dir + name;
    return dir + "/" + name;
}
