// PortWatch on Linux: inotify on every folder along the path and along the
// links it leads through, each watched for the one name on the path that
// lies in it.
#include <errno.h>
#include <limits.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>

#include "platform.h"
#include "port_wait_impl.h"

namespace q417host {

namespace {

// Links followed at most, as the kernel does for a path.
constexpr int kMostLinks = 40;

constexpr uint32_t kEvents =
    IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

std::string without_trailing_slashes(std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

// "a/b/c" -> {"a/b", "c"}, "c" -> {".", "c"}, "/c" -> {"/", "c"}.
std::pair<std::string, std::string> split(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

bool is_folder(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string link_target(const std::string& path) {
    char target[PATH_MAX];
    const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

// Every existing folder above path with the name under it that leads on to
// path; then the same for the target of each link at its end.
void collect(std::string path, std::map<std::string, std::set<std::string>>* folders) {
    for (int links = 0; links < kMostLinks && !path.empty(); ++links) {
        path = without_trailing_slashes(path);
        for (std::string at = path;;) {
            const auto [folder, name] = split(at);
            if (!name.empty() && is_folder(folder)) (*folders)[folder].insert(name);
            if (folder == "/" || folder == "." || folder == at) break;
            at = folder;
        }
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
        const std::string target = link_target(path);
        if (target.empty()) break;
        path = target[0] == '/' ? target : split(path).first + "/" + target;
    }
}

// Reads the events queued; true when one concerns the path: a name on it, a
// watched folder gone or moved, or events lost to an overflow.
bool drain(int fd, const std::map<int, std::set<std::string>>& names) {
    bool concerns = false;
    alignas(inotify_event) char buf[4096];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            if ((e->mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) != 0) {
                concerns = true;
                continue;
            }
            const auto w = names.find(e->wd);
            if (e->len > 0 && w != names.end() && w->second.count(e->name) != 0) concerns = true;
        }
    }
    return concerns;
}

}  // namespace

std::string device_identity(const std::string& path) {
    struct stat st {};
    if (path.empty() || stat(path.c_str(), &st) != 0) return "";
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

bool path_leads_to_device(const std::string& path) {
    struct stat st {};
    return !path.empty() && stat(path.c_str(), &st) == 0;
}

PortWatch::Impl::Impl(const std::string& p) : path(p) {}

PortWatch::Impl::~Impl() {
    if (fd >= 0) close(fd);
}

void PortWatch::Impl::arm() {
    // Afresh each time: the folders along the path, and the links on it,
    // may have changed since.
    if (fd >= 0) close(fd);
    names.clear();
    fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return;  // then the re-check period alone
    std::map<std::string, std::set<std::string>> folders;
    collect(path, &folders);
    for (const auto& [folder, inFolder] : folders) {
        const int wd = inotify_add_watch(fd, folder.c_str(), kEvents);
        if (wd >= 0) names[wd].insert(inFolder.begin(), inFolder.end());
    }
}

bool PortWatch::Impl::sleep(int ms) {
    if (fd < 0) {
        platform::sleep_ms(ms);
        return false;
    }
    return platform::wait_for_port(fd, ms) && drain(fd, names);
}

}  // namespace q417host
