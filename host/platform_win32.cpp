// The host programs on Windows: the console control handler for Ctrl-C and
// the console's closing, the console itself, the system time, files, and the
// COM ports from the DOS device names (QueryDosDevice opens no device).
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "com_ports.h"
#include "platform.h"

namespace q417host::platform {

namespace {

// The first stop request (a CTRL_*_EVENT), -1 while there is none, and an
// event that a stop request sets, so that a sleep ends at once.
std::atomic<long> g_stopEvent{-1};
HANDLE g_stopWake = nullptr;

// Runs on a thread of its own that the system starts for each event.
BOOL WINAPI on_console_event(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            break;
        default:
            return FALSE;
    }
    long none = -1;
    g_stopEvent.compare_exchange_strong(none, static_cast<long>(event));
    if (g_stopWake != nullptr) SetEvent(g_stopWake);
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        // The system ends the process as soon as this returns; it waits a
        // few seconds for it first. Meanwhile the program stops the
        // instrument, writes what has arrived, closes the device and
        // exits by itself.
        Sleep(10000);
    }
    return TRUE;
}

// GetSystemTimePreciseAsFileTime where the system has it (Windows 8 and
// later), else the coarser GetSystemTimeAsFileTime.
using SystemTimeFunction = VOID(WINAPI*)(LPFILETIME);
SystemTimeFunction system_time_function() {
    static const SystemTimeFunction fn = [] {
        const HMODULE kernel = GetModuleHandleA("kernel32.dll");
        const FARPROC precise =
            kernel != nullptr ? GetProcAddress(kernel, "GetSystemTimePreciseAsFileTime") : nullptr;
        return precise != nullptr
                   ? reinterpret_cast<SystemTimeFunction>(reinterpret_cast<void (*)()>(precise))
                   : &GetSystemTimeAsFileTime;
    }();
    return fn;
}

DWORD g_originalStderrMode = 0;
void restore_stderr_mode() {
    SetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), g_originalStderrMode);
}

// The last part of a path: after the last '\', '/' or drive colon.
std::string last_component(const std::string& path) {
    const size_t cut = path.find_last_of("\\/:");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

char upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// The device a file name stands for on Windows, whatever its extension:
// AUX, PRN, COM1..COM9 and LPT1..LPT9 (also with the superscript digits);
// "" for any other name. (CON and NUL are the console and the null device,
// harmless places for text.)
std::string reserved_device_of(const std::string& component) {
    std::string base = component.substr(0, component.find('.'));
    while (!base.empty() && base.back() == ' ') base.pop_back();
    for (char& c : base) c = upper(c);
    if (base == "AUX" || base == "PRN") return base;
    if (base.size() < 4 || (base.compare(0, 3, "COM") != 0 && base.compare(0, 3, "LPT") != 0))
        return "";
    const std::string digit = base.substr(3);
    if (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') return base;
    // The superscripts one, two and three, in UTF-8 and in the ANSI code page.
    for (const char* sup : {"\xC2\xB9", "\xC2\xB2", "\xC2\xB3", "\xB9", "\xB2", "\xB3"})
        if (digit == sup) return base;
    return "";
}

}  // namespace

// FILETIME counts 100 ns units since 1601-01-01 UTC.
constexpr unsigned long long kFileTimeUnitsPerSecond = 10000000ULL;
constexpr long long kSecondsFrom1601To1970 = 11644473600LL;

WallTime wall_clock_now() {
    FILETIME ft{};
    system_time_function()(&ft);
    const unsigned long long units =
        (static_cast<unsigned long long>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    WallTime t;
    t.seconds = static_cast<int64_t>(units / kFileTimeUnitsPerSecond) - kSecondsFrom1601To1970;
    t.nanoseconds = static_cast<long>(units % kFileTimeUnitsPerSecond) * 100L;
    return t;
}

int64_t monotonic_us() {
    static const int64_t frequency = [] {
        LARGE_INTEGER f{};
        QueryPerformanceFrequency(&f);
        return static_cast<int64_t>(f.QuadPart);
    }();
    LARGE_INTEGER now{};
    QueryPerformanceCounter(&now);
    // Whole seconds and the rest apart, so that the product never overflows.
    return now.QuadPart / frequency * 1000000 + now.QuadPart % frequency * 1000000 / frequency;
}

// The system's own calendar (FileTimeToSystemTime), which needs no time_t:
// the 32-bit C runtime's is 32 bits wide.
bool utc_calendar(int64_t seconds, std::tm* out) {
    if (seconds < -kSecondsFrom1601To1970) return false;
    const unsigned long long units =
        static_cast<unsigned long long>(seconds + kSecondsFrom1601To1970) * kFileTimeUnitsPerSecond;
    FILETIME ft{};
    ft.dwLowDateTime = static_cast<DWORD>(units & 0xFFFFFFFFULL);
    ft.dwHighDateTime = static_cast<DWORD>(units >> 32);
    SYSTEMTIME st{};
    if (!FileTimeToSystemTime(&ft, &st)) return false;
    *out = std::tm{};
    out->tm_year = st.wYear - 1900;
    out->tm_mon = st.wMonth - 1;
    out->tm_mday = st.wDay;
    out->tm_hour = st.wHour;
    out->tm_min = st.wMinute;
    out->tm_sec = st.wSecond;
    out->tm_wday = st.wDayOfWeek;
    return true;
}

void sleep_ms(int ms) {
    if (ms <= 0) return;
    if (g_stopWake != nullptr) {
        WaitForSingleObject(g_stopWake, static_cast<DWORD>(ms));  // a stop ends it early
    } else {
        Sleep(static_cast<DWORD>(ms));
    }
}

bool waits_on_port() {
    return false;
}

bool wait_for_port(intptr_t /*port*/, int ms) {
    sleep_ms(ms);
    return false;
}

bool is_terminal(Stream stream) {
    DWORD mode = 0;
    const HANDLE h = GetStdHandle(stream == Stream::kOut ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
    // A console answers GetConsoleMode; files, pipes and the null device do
    // not (the C runtime's _isatty counts the null device as a terminal).
    return h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) != 0;
}

bool prepare_progress_terminal() {
    const HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (!GetConsoleMode(h, &mode)) return false;
    if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) return true;
    // Consoles since Windows 10 read the sequences once asked to; the mode
    // goes back to what it was when the program ends.
    if (!SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) return false;
    g_originalStderrMode = mode;
    std::atexit(restore_stderr_mode);
    return true;
}

void install_stop_handlers() {
    if (g_stopWake == nullptr) g_stopWake = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

bool stop_requested() {
    return g_stopEvent.load() >= 0;
}

const char* stop_name() {
    switch (g_stopEvent.load()) {
        case CTRL_C_EVENT:
            return "Ctrl-C";
        case CTRL_BREAK_EVENT:
            return "Ctrl-Break";
        case CTRL_CLOSE_EVENT:
            return "the console window closing";
        case CTRL_LOGOFF_EVENT:
            return "logoff";
        case CTRL_SHUTDOWN_EVENT:
            return "shutdown";
        default:
            return "a stop request";
    }
}

int stop_exit_status() {
    const long event = g_stopEvent.load();
    return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? 130 : 143;
}

bool path_exists(const std::string& path) {
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool remove_file(const std::string& path) {
    return DeleteFileA(path.c_str()) != 0;
}

bool is_directory(const std::string& path) {
    const DWORD a = GetFileAttributesA(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

namespace {

// The errno value for a system error of a file operation.
int errno_of(DWORD code) {
    switch (code) {
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return EEXIST;
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_WRITE_PROTECT:
            return EACCES;
        case ERROR_INVALID_NAME:
        case ERROR_BAD_PATHNAME:
            return EINVAL;
        case ERROR_DISK_FULL:
            return ENOSPC;
        case ERROR_DIRECTORY:
            return ENOTDIR;
        default:
            return EIO;
    }
}

bool is_separator(char c) {
    return c == '\\' || c == '/';
}

}  // namespace

bool create_directories(const std::string& path, int* error) {
    if (path.empty()) {
        *error = ENOENT;
        return false;
    }
    // What cannot be made: a drive's root (C:\) or a share (\\server\share\).
    size_t from = 0;
    if (path.size() >= 2 && path[1] == ':') {
        from = 2;
    } else if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
        size_t parts = 0;
        for (from = 2; from < path.size() && parts < 2; ++from)
            if (is_separator(path[from])) ++parts;
    }
    for (size_t end = from; end <= path.size(); ++end) {
        if (end < path.size() && !is_separator(path[end])) continue;
        const std::string part = path.substr(0, end);
        if (end > from && !is_separator(part.back()) && !CreateDirectoryA(part.c_str(), nullptr)) {
            const DWORD code = GetLastError();
            if (code != ERROR_ALREADY_EXISTS) {
                *error = errno_of(code);
                return false;
            }
        }
    }
    if (!is_directory(path)) {
        *error = ENOTDIR;
        return false;
    }
    return true;
}

bool rename_new_file(FILE** file, const std::string& from, const std::string& to, int* error) {
    std::fclose(*file);
    const bool renamed = MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH) != 0;
    if (!renamed) *error = errno_of(GetLastError());
    *file = std::fopen((renamed ? to : from).c_str(), "a");
    if (*file == nullptr && renamed) *error = errno;
    return renamed && *file != nullptr;
}

FILE* create_new_file(const std::string& path, int* error) {
    const int fd =
        _open(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_TEXT, _S_IREAD | _S_IWRITE);
    if (fd < 0) {
        *error = errno;
        return nullptr;
    }
    FILE* f = _fdopen(fd, "w");
    if (f == nullptr) {
        *error = errno;
        _close(fd);
        DeleteFileA(path.c_str());
    }
    return f;
}

std::string host_name() {
    char name[MAX_COMPUTERNAME_LENGTH + 1] = "";
    DWORD size = sizeof name;
    if (!GetComputerNameA(name, &size) || name[0] == '\0') return "localhost";
    return name;
}

std::string output_path_refusal(const std::string& path) {
    if (path.size() >= 4 && (path[0] == '\\' || path[0] == '/') &&
        (path[1] == '\\' || path[1] == '/') && path[2] == '.' &&
        (path[3] == '\\' || path[3] == '/')) {
        return "a device path, not a file; give a file name";
    }
    const std::string device = reserved_device_of(last_component(path));
    if (!device.empty()) {
        return "Windows opens the device " + device +
               " for this name, not a file; give another file name";
    }
    return "";
}

PortTarget resolve_port(int index, const std::string& port) {
    PortTarget t;
    t.device = port.empty() ? "\\\\.\\COM" + std::to_string(index + 1) : port;
    t.display = t.device;
    t.path = t.device;
    return t;
}

// Nothing to add: QueryDosDevice tells no more than the device behind a name.
AdapterDetails adapter_details(const std::string&) {
    return {};
}

std::string ports_listing() {
    return com_ports_report(present_com_devices());
}

std::string system_error_hint(int32_t code, const std::string& device) {
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_PATHNAME:
        case ERROR_DEV_NOT_EXIST:
            return "no such port. 'q417cli ports' lists the COM ports present; name yours with "
                   "--com N (COM1..COM16) or --port \\\\.\\COM<n>.";
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_BUSY:
            return "the port is in use by another program (a terminal program, another "
                   "q417cli). Close it and try again.";
        case ERROR_INVALID_FUNCTION:
        case ERROR_INVALID_HANDLE:
        case ERROR_NOT_SUPPORTED:
            // What a name answers that leads to no serial port: nothing
            // behind it, or a device or file without line settings.
            return device +
                   " does not answer as a serial port (no port behind the name, or no serial "
                   "device); 'q417cli ports' lists the COM ports present.";
        case ERROR_GEN_FAILURE:
        case ERROR_DEVICE_NOT_CONNECTED:
            return "the device does not work: a USB adapter unplugged or its driver failed. "
                   "Plug it in again; 'q417cli ports' lists the COM ports present.";
        default:
            return "";
    }
}

}  // namespace q417host::platform

namespace q417host {

std::vector<DosDevice> present_com_devices() {
    // Every DOS device name, each ended by a zero, the list by another.
    std::vector<char> names(64 * 1024);
    DWORD n = 0;
    for (;;) {
        n = QueryDosDeviceA(nullptr, names.data(), static_cast<DWORD>(names.size()));
        if (n != 0 || GetLastError() != ERROR_INSUFFICIENT_BUFFER || names.size() >= (16u << 20))
            break;
        names.resize(names.size() * 2);
    }
    std::vector<DosDevice> devices;
    for (size_t at = 0; at < n && names[at] != '\0';) {
        const std::string name(names.data() + at);
        at += name.size() + 1;
        if (is_com_name(name, nullptr)) devices.push_back({name, dos_device_target(name)});
    }
    return devices;
}

std::string dos_device_target(const std::string& name) {
    const std::string dos = name.rfind("\\\\.\\", 0) == 0 ? name.substr(4) : name;
    char target[1024] = "";
    if (QueryDosDeviceA(dos.c_str(), target, sizeof target) == 0) return "";
    return target;
}

}  // namespace q417host
