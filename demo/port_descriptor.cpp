/*
 * Builds the list of device paths to try for a port index, and searches /proc/self/fd for a
 * descriptor already open on a given device.
 */
#include "port_descriptor.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>

std::vector<std::string> PortDeviceCandidates(int16_t portIndex, const std::string& registered) {
    std::vector<std::string> candidates;
    if (!registered.empty()) candidates.push_back(registered);
    const std::string local = "COM" + std::to_string(portIndex + 1);
    struct stat st {};
    if (lstat(local.c_str(), &st) == 0) candidates.push_back(local);
    candidates.push_back("/dev/ttyS" + std::to_string(portIndex));
    return candidates;
}

int FindOpenDescriptor(const std::string& devicePath) {
    struct stat device {};
    if (stat(devicePath.c_str(), &device) != 0 || !S_ISCHR(device.st_mode)) return -1;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return -1;
    const int own = dirfd(dir);
    int found = -1;
    while (const dirent* entry = readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        // Skips "." and "..", which are not numbers, and the descriptor that opendir holds for
        // this very listing.
        if (end == entry->d_name || *end != '\0' || fd == own) continue;
        struct stat held {};
        if (fstat(static_cast<int>(fd), &held) != 0) continue;
        // Device numbers are compared rather than names, so a descriptor opened through another
        // path matches too.
        if (S_ISCHR(held.st_mode) && held.st_rdev == device.st_rdev) {
            found = static_cast<int>(fd);
            break;
        }
    }
    closedir(dir);
    return found;
}
