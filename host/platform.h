// What the host programs need from the system they run on, behind one small
// interface with one implementation per platform, chosen in
// host/CMakeLists.txt: platform_posix.cpp (Linux: signals, isatty, gmtime_r,
// poll, sysfs and /dev for the ports) and platform_win32.cpp (Windows: the
// console control handler, the console, the system time, QueryDosDevice for
// the ports). The rest of the code never asks which platform it is on.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

namespace q417host::platform {

// ---- time ----

// A moment of the wall clock: seconds since 1970-01-01 00:00 UTC and the
// nanoseconds into that second. 64 bits wide on every target (a 32-bit
// Windows time_t ends in 2038).
struct WallTime {
    int64_t seconds = 0;
    long nanoseconds = 0;
};

// The wall clock, to the precision the system keeps.
WallTime wall_clock_now();

// The UTC calendar time of a count of seconds since 1970; false when the
// system cannot represent it.
bool utc_calendar(int64_t seconds, std::tm* out);

// The host's monotonic clock in microseconds, the clock of GetScanSlot's
// arrival times: CLOCK_MONOTONIC on Linux, the performance counter on
// Windows.
int64_t monotonic_us();

// Sleeps ms milliseconds in the kernel; a stop request ends the sleep early.
void sleep_ms(int ms);

// True where the port's handle (GetPortHandle) can be slept on until data
// comes: a file descriptor on POSIX. A Windows port is opened for plain
// synchronous I/O, so there the scan naps instead.
bool waits_on_port();

// Sleeps in the kernel until the port (a descriptor from GetPortHandle, or -1
// for none) has data, a stop request comes or ms milliseconds pass; true when
// the port ended it. A stop request that no wait has seen yet, one that came
// just before the call among them, ends it at once.
bool wait_for_port(intptr_t port, int ms);

// ---- the terminal ----

enum class Stream { kOut, kErr };

// True when the stream is an interactive terminal (a console on Windows),
// not a file, a pipe or a null device.
bool is_terminal(Stream stream);

// Prepares the terminal on stderr for the one-line progress display. True
// when it understands "\r\033[K" (erase the line); false when the display
// must overwrite the old line with spaces instead.
bool prepare_progress_terminal();

// ---- stop requests ----

// Ctrl-C and the platform's requests to end the program (SIGTERM on Linux;
// Ctrl-Break and the console's closing on Windows) no longer end the process:
// they are recorded, and the program stops the instrument cleanly, writes what
// has arrived and closes the device. A write to a reader that has gone comes
// back as a failed write instead of ending the process.
void install_stop_handlers();
bool stop_requested();
// The request as a user knows it: "SIGINT", "SIGTERM", "Ctrl-C", ...
const char* stop_name();
// The exit status of a run cut short by the request: 130 for Ctrl-C, 143
// for a request to terminate.
int stop_exit_status();

// ---- files ----

bool path_exists(const std::string& path);
bool remove_file(const std::string& path);
bool is_directory(const std::string& path);

// Makes the folder path and every missing folder above it (mode 0755 less
// the umask on Linux). True when path is a folder at the end, one that was
// there before included; else false with *error an errno value (ENOTDIR
// where path or a part of it is something else).
bool create_directories(const std::string& path, int* error);

// Creates path for writing only if nothing of that name exists (O_EXCL on
// Linux, _O_EXCL on Windows): never replaces a file. nullptr with *error
// the errno (EEXIST when the name is taken).
FILE* create_new_file(const std::string& path, int* error);

// Gives the file from, open as *file and written to by nobody else, the
// name to, unless something of that name exists: never replaces it. On
// Windows, where an open file keeps its name, *file is closed and opened
// again for appending under the name it has at the end. False with *error
// the errno (EEXIST when the name is taken); then the file keeps its name.
// *file is null only when it could not be opened again.
bool rename_new_file(FILE** file, const std::string& from, const std::string& to, int* error);

// This machine's name, as the broker's metadata and the client id name it.
std::string host_name();

// Why the output may not go to path on this platform ("" when it may): on
// Windows a name such as COM1.csv opens the serial port COM1, not a file.
std::string output_path_refusal(const std::string& path);

// ---- ports ----

// Where the port COM<index+1> leads, with port the --port path (or empty).
struct PortTarget {
    std::string path;     // the name the port is opened by: "COM1", "/dev/ttyUSB0", "\\.\COM1"
    std::string display;  // for `info`: "COM1 -> /dev/pts/3", "\\.\COM1"
    std::string device;   // the device that is opened: "/dev/pts/3", "\\.\COM1"
    bool systemConsole = false;  // the machine's console: never the instrument
};
PortTarget resolve_port(int index, const std::string& port);

// What the system shows of the adapter behind the device `info` signed on
// to: whole lines ending in '\n' ("driver: ftdi_sio", "latency timer: 16 ms")
// and a hint about them, each "" when there is nothing to show (a
// pseudo-terminal, a port the system tells nothing about). Opens no device.
struct AdapterDetails {
    std::string lines;
    std::string hint;
};
AdapterDetails adapter_details(const std::string& device);

// The `ports` listing: the serial devices present and where each COM<n>
// name leads. Opens no device.
std::string ports_listing();

// A hint for the system error code of a failed sign-on (GetLastFailure's
// code) on the device; "" when the code is none of the usual causes.
std::string system_error_hint(int32_t code, const std::string& device);

}  // namespace q417host::platform
