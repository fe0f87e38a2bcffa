// Win32 backend of port.h: a COM port through the communications services
// (CreateFileA, BuildCommDCBA/SetCommState, SetupComm, GetCommProperties,
// SetCommTimeouts, PurgeComm, ClearCommError, ReadFile/WriteFile), the
// performance counter as the millisecond clock, Sleep, and the DLL's
// detach notification as the unload hook.
//
// Reads never block: a read asks for no more than the port reports waiting,
// and the port's read time-outs make ReadFile return at once with it. A wait
// sets a total read time-out for one read of a single byte instead, so the
// driver sleeps until a byte arrives or the time is up; what a read brings
// in is held here and handed out byte by byte.
#include <windows.h>
// (windows.h first: the CRT headers below rely on its types.)
#include <fcntl.h>
#include <io.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "port.h"

namespace q417 {

namespace {

// Bytes one wait or one read may bring in ahead of the caller.
constexpr DWORD kAheadSize = 64;
// The longest a single write may take before it returns with what it moved.
// Without flow control a port drains at its line speed, so only a port that
// stopped working (a wedged adapter) reaches it.
constexpr DWORD kWriteLimitMs = 3000;
// Longest name of the named object that marks a port as held.
constexpr size_t kClaimNameSize = 160;

}  // namespace

struct PortImpl {
    HANDLE handle = INVALID_HANDLE_VALUE;
    // A named object held while the port is open. Windows refuses a second
    // open of a COM port by itself; this also refuses it where the system
    // does not (wine), so two hosts never share one instrument.
    HANDLE claim = nullptr;
    char comName[16] = "";  // "COM12" for a COM port, else empty
    DCB saved{};            // restored at close: leave the port as found
    COMMTIMEOUTS savedTimeouts{};
    bool haveSavedTimeouts = false;
    DCB applied{};  // the line settings as applied, for the log
    bool configured = false;
    // The read time-out now applied: 0 returns at once, otherwise a wait of
    // that many milliseconds for the first byte.
    DWORD readWaitMs = 0;
    bool timeoutsKnown = false;
    // Error bits a read's own status request cleared, reported by the next
    // status request.
    DWORD unreportedErrors = 0;
    uint8_t ahead[kAheadSize] = {};
    DWORD aheadPos = 0;
    DWORD aheadLen = 0;
    bool gone = false;  // a failed transfer was seen: the device has left

    DWORD held() const { return aheadLen - aheadPos; }
};

namespace {

void set_err(int* err, DWORD value) {
    if (err != nullptr) *err = static_cast<int>(value);
}

bool usable(const PortHandle& port) {
    return port.valid() && !port.impl->gone;
}

// A failed transfer means the device has gone, except for a transfer that
// a line error aborted (the status request clears that condition).
void note_failure(PortHandle& port, DWORD error) {
    if (error != ERROR_OPERATION_ABORTED) port.impl->gone = true;
}

// "COM<n>" when the path names a COM port ("\\.\COM12", "COM3"), so that
// the settings text and the claim carry the port's own name.
void com_name_of(const char* path, char* out, size_t outSize) {
    out[0] = '\0';
    const char* p = path;
    if (std::strncmp(p, "\\\\.\\", 4) == 0) p += 4;
    if (std::toupper(static_cast<unsigned char>(p[0])) != 'C' ||
        std::toupper(static_cast<unsigned char>(p[1])) != 'O' ||
        std::toupper(static_cast<unsigned char>(p[2])) != 'M') {
        return;
    }
    const char* digits = p + 3;
    size_t n = 0;
    while (std::isdigit(static_cast<unsigned char>(digits[n]))) ++n;
    if (n == 0 || n > 3 || digits[n] != '\0') return;
    std::snprintf(out, outSize, "COM%.*s", static_cast<int>(n), digits);
}

// The claim's name: the device's own name, upper case, without the
// "\\.\" prefix and with no further backslashes (a name in the session's
// namespace may hold none).
void claim_name_of(const char* path, const char* comName, char* out, size_t outSize) {
    const char* p = comName[0] != '\0' ? comName : path;
    if (std::strncmp(p, "\\\\.\\", 4) == 0) p += 4;
    int n = std::snprintf(out, outSize, "Local\\q417link-port-");
    for (; *p != '\0' && n + 1 < static_cast<int>(outSize); ++p, ++n) {
        const auto c = static_cast<unsigned char>(*p);
        out[n] = c == '\\' ? '/' : static_cast<char>(std::toupper(c));
    }
    out[n] = '\0';
}

// Applies the read time-out for the next read: 0 returns at once with what
// is waiting; otherwise the read waits up to waitMs for a first byte and
// returns as soon as one is there. Writes always get kWriteLimitMs.
bool set_read_wait(PortImpl& impl, DWORD waitMs) {
    if (impl.timeoutsKnown && impl.readWaitMs == waitMs) return true;
    COMMTIMEOUTS t{};
    t.ReadIntervalTimeout = MAXDWORD;
    t.ReadTotalTimeoutMultiplier = waitMs == 0 ? 0 : MAXDWORD;
    t.ReadTotalTimeoutConstant = waitMs;
    t.WriteTotalTimeoutMultiplier = 0;
    t.WriteTotalTimeoutConstant = kWriteLimitMs;
    if (!SetCommTimeouts(impl.handle, &t)) {
        impl.timeoutsKnown = false;
        return false;
    }
    impl.readWaitMs = waitMs;
    impl.timeoutsKnown = true;
    return true;
}

// One read of up to `size` bytes into the bytes held ahead; the count
// read, or -1 on failure.
long fill_ahead(PortHandle& port, DWORD size, int* err) {
    PortImpl& impl = *port.impl;
    impl.aheadPos = 0;
    impl.aheadLen = 0;
    DWORD n = 0;
    if (!ReadFile(impl.handle, impl.ahead, size, &n, nullptr)) {
        const DWORD error = GetLastError();
        note_failure(port, error);
        set_err(err, error);
        return -1;
    }
    impl.aheadLen = n;
    return static_cast<long>(n);
}

void drop_ahead(PortImpl& impl) {
    impl.aheadPos = 0;
    impl.aheadLen = 0;
}

DWORD clamp_ms(int ms) {
    if (ms <= 0) return 0;
    // Below MAXDWORD: the driver reads that value as "no time-out".
    return static_cast<DWORD>(ms);
}

// Sleeps in 1 ms steps until the transmit queue is empty or timeoutMs has
// passed; the system offers no wait on that condition.
bool wait_queue_empty(PortHandle& port, int timeoutMs) {
    const int64_t deadline = monotonic_ms() + (timeoutMs > 0 ? timeoutMs : 0);
    for (;;) {
        if (!usable(port)) return false;
        DWORD errors = 0;
        COMSTAT stat{};
        if (!ClearCommError(port.impl->handle, &errors, &stat)) {
            note_failure(port, GetLastError());
            return false;
        }
        if (stat.cbOutQue == 0) return true;
        if (monotonic_ms() >= deadline) return false;
        Sleep(1);
    }
}

// False when the file behind the handle has another name than the one it
// was opened by: a link the system does not mark as one (wine shows a Unix
// symbolic link as a plain file) led somewhere else.
bool reached_by_its_own_name(HANDLE h, const char* name) {
    char final[MAX_PATH * 2];
    const DWORD n = GetFinalPathNameByHandleA(h, final, sizeof final, FILE_NAME_NORMALIZED);
    if (n == 0 || n >= sizeof final) return true;  // the system cannot tell
    auto last = [](const char* path) {
        const char* p = path;
        for (const char* c = path; *c != '\0'; ++c) {
            if (*c == '\\' || *c == '/' || *c == ':') p = c + 1;
        }
        return p;
    };
    return lstrcmpiA(last(final), last(name)) == 0;
}

}  // namespace

bool port_open(PortHandle& port, const char* path, int* err) {
    port = PortHandle{};
    // Unshared, existing device only, no overlapped operation.
    const HANDLE h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        set_err(err, GetLastError());
        return false;
    }
    auto* impl = new PortImpl;
    impl->handle = h;
    com_name_of(path, impl->comName, sizeof impl->comName);
    // Anything that is not a serial port (a file, a device without line
    // settings) is refused here, as a name that does not open.
    impl->saved.DCBlength = sizeof impl->saved;
    if (!GetCommState(h, &impl->saved)) {
        set_err(err, GetLastError());
        CloseHandle(h);
        delete impl;
        return false;
    }
    char claimName[kClaimNameSize];
    claim_name_of(path, impl->comName, claimName, sizeof claimName);
    impl->claim = CreateMutexA(nullptr, FALSE, claimName);
    if (impl->claim == nullptr || GetLastError() == ERROR_ALREADY_EXISTS) {
        // What Windows itself answers for a COM port that is open elsewhere.
        set_err(err, ERROR_ACCESS_DENIED);
        if (impl->claim != nullptr) CloseHandle(impl->claim);
        CloseHandle(h);
        delete impl;
        return false;
    }
    impl->haveSavedTimeouts = GetCommTimeouts(h, &impl->savedTimeouts) != 0;
    port.impl = impl;
    return true;
}

PortConfigure port_configure(PortHandle& port, const char* settings, int* err) {
    if (!usable(port)) {
        set_err(err, ERROR_INVALID_HANDLE);
        return PortConfigure::kApplyFailed;
    }
    PortImpl& impl = *port.impl;
    // The text (e.g. "COM1:9600,n,8,1") leaves every setting it does not
    // name as the port had it.
    DCB dcb = impl.saved;
    dcb.DCBlength = sizeof dcb;
    if (settings == nullptr || !BuildCommDCBA(settings, &dcb)) {
        set_err(err, GetLastError());
        return PortConfigure::kTextRejected;
    }
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_DISABLE;
    if (!SetCommState(impl.handle, &dcb)) {
        set_err(err, GetLastError());
        return PortConfigure::kApplyFailed;
    }
    impl.applied = dcb;
    impl.configured = true;
    return PortConfigure::kApplied;
}

bool port_set_queue_sizes(PortHandle& port, uint32_t rx, uint32_t tx, int* err) {
    if (!usable(port)) {
        set_err(err, ERROR_INVALID_HANDLE);
        return false;
    }
    if (!SetupComm(port.impl->handle, rx, tx)) {
        set_err(err, GetLastError());
        return false;
    }
    return true;
}

bool port_set_timeouts(PortHandle& port, int* err) {
    if (!usable(port)) {
        set_err(err, ERROR_INVALID_HANDLE);
        return false;
    }
    port.impl->timeoutsKnown = false;
    if (!set_read_wait(*port.impl, 0)) {
        set_err(err, GetLastError());
        return false;
    }
    return true;
}

bool port_properties(PortHandle& port, PortProperties* props, int* err) {
    if (!usable(port)) {
        set_err(err, ERROR_INVALID_HANDLE);
        return false;
    }
    COMMPROP cp{};
    if (!GetCommProperties(port.impl->handle, &cp)) {
        set_err(err, GetLastError());
        return false;
    }
    props->packetLength = cp.wPacketLength;
    props->maxTxQueue = cp.dwMaxTxQueue;
    props->maxRxQueue = cp.dwMaxRxQueue;
    props->settableParams = cp.dwSettableParams;
    props->currentTxQueue = cp.dwCurrentTxQueue;
    props->currentRxQueue = cp.dwCurrentRxQueue;
    return true;
}

bool port_line_settings(PortHandle& port, LineSettings* s) {
    if (!port.valid() || !port.impl->configured) return false;
    const DCB& d = port.impl->applied;
    *s = LineSettings{};
    s->fBinary = d.fBinary;
    s->fParity = d.fParity;
    s->fOutxCtsFlow = d.fOutxCtsFlow;
    s->fOutxDsrFlow = d.fOutxDsrFlow;
    s->fDtrControl = d.fDtrControl;
    s->fDsrSensitivity = d.fDsrSensitivity;
    s->fTXContinueOnXoff = d.fTXContinueOnXoff;
    s->fOutX = d.fOutX;
    s->fInX = d.fInX;
    s->fErrorChar = d.fErrorChar;
    s->fNull = d.fNull;
    s->fRtsControl = d.fRtsControl;
    s->fAbortOnError = d.fAbortOnError;
    s->stopBits = d.StopBits;
    return true;
}

void port_close(PortHandle& port) {
    if (!port.valid()) return;
    PortImpl* impl = port.impl;
    if (!impl->gone) {
        (void)SetCommState(impl->handle, &impl->saved);
        if (impl->haveSavedTimeouts) (void)SetCommTimeouts(impl->handle, &impl->savedTimeouts);
    }
    CloseHandle(impl->handle);
    if (impl->claim != nullptr) CloseHandle(impl->claim);
    delete impl;
    port = PortHandle{};
}

int port_read_byte(PortHandle& port, uint8_t* byte, int* err) {
    if (!port.valid()) {
        set_err(err, ERROR_INVALID_HANDLE);
        return -1;
    }
    PortImpl& impl = *port.impl;
    if (impl.gone) {
        set_err(err, ERROR_DEVICE_NOT_CONNECTED);
        return -1;
    }
    if (impl.held() == 0) {
        // Only what is waiting is read, so the read returns at once whatever
        // read time-out the last wait left applied.
        DWORD errors = 0;
        COMSTAT stat{};
        if (!ClearCommError(impl.handle, &errors, &stat)) {
            const DWORD error = GetLastError();
            note_failure(port, error);
            set_err(err, error);
            return -1;
        }
        impl.unreportedErrors |= errors;
        if (stat.cbInQue == 0) return 0;
        const long n = fill_ahead(port, stat.cbInQue < kAheadSize ? stat.cbInQue : kAheadSize, err);
        if (n < 0) return -1;
        if (n == 0) return 0;
    }
    *byte = impl.ahead[impl.aheadPos++];
    return 1;
}

long port_write(PortHandle& port, const uint8_t* data, unsigned long n, int* err) {
    if (!port.valid()) {
        set_err(err, ERROR_INVALID_HANDLE);
        return -1;
    }
    if (port.impl->gone) {
        set_err(err, ERROR_DEVICE_NOT_CONNECTED);
        return -1;
    }
    DWORD moved = 0;
    if (!WriteFile(port.impl->handle, data, static_cast<DWORD>(n), &moved, nullptr)) {
        const DWORD error = GetLastError();
        if (error == ERROR_OPERATION_ABORTED) return static_cast<long>(moved);
        note_failure(port, error);
        set_err(err, error);
        return -1;
    }
    return static_cast<long>(moved);
}

bool port_status(PortHandle& port, PortStatus* status, uint32_t* errorMask, int* err) {
    if (!port.valid()) {
        set_err(err, ERROR_INVALID_HANDLE);
        return false;
    }
    PortImpl& impl = *port.impl;
    if (impl.gone) {
        set_err(err, ERROR_DEVICE_NOT_CONNECTED);
        return false;
    }
    DWORD errors = 0;
    COMSTAT stat{};
    if (!ClearCommError(impl.handle, &errors, &stat)) {
        const DWORD error = GetLastError();
        note_failure(port, error);
        set_err(err, error);
        return false;
    }
    *status = PortStatus{};
    status->ctsHold = stat.fCtsHold != 0;
    status->dsrHold = stat.fDsrHold != 0;
    status->rlsdHold = stat.fRlsdHold != 0;
    status->xoffHold = stat.fXoffHold != 0;
    status->xoffSent = stat.fXoffSent != 0;
    status->eof = stat.fEof != 0;
    status->txim = stat.fTxim != 0;
    // Bytes already taken from the driver but not yet handed out are still
    // waiting as far as the caller is concerned.
    status->cbInQue = stat.cbInQue + impl.held();
    status->cbOutQue = stat.cbOutQue;
    if (errorMask != nullptr) *errorMask = errors | impl.unreportedErrors;
    impl.unreportedErrors = 0;
    return true;
}

// Every status request asks the system.
void port_look_afresh(PortHandle&) {}

bool port_purge(PortHandle& port) {
    if (!usable(port)) return false;
    drop_ahead(*port.impl);
    return PurgeComm(port.impl->handle, PURGE_RXCLEAR | PURGE_TXCLEAR) != 0;
}

bool port_marks_line_errors(const PortHandle& port) {
    (void)port;
    // The driver reports line errors only in the error mask of
    // ClearCommError, for the bytes received since the last request.
    return false;
}

intptr_t port_system_handle(const PortHandle& port) {
    return port.valid() ? reinterpret_cast<intptr_t>(port.impl->handle) : -1;
}

bool port_gone(const PortHandle& port) {
    return port.valid() && port.impl->gone;
}

bool port_wait_readable(PortHandle& port, int timeoutMs) {
    const DWORD ms = clamp_ms(timeoutMs);
    if (!usable(port)) {
        Sleep(ms);
        return false;
    }
    PortImpl& impl = *port.impl;
    if (impl.held() > 0) return true;
    if (ms == 0) return false;
    if (!set_read_wait(impl, ms)) {
        note_failure(port, GetLastError());
        Sleep(ms);
        return false;
    }
    // The driver sleeps until the first byte or the time-out. One byte is
    // asked for: some drivers (wine's) wait out the whole time-out for a
    // longer read however soon its first byte comes.
    const long n = fill_ahead(port, 1, nullptr);
    return n > 0 || (n < 0 && impl.gone);
}

bool port_wait_writable(PortHandle& port, int timeoutMs) {
    if (!usable(port)) {
        Sleep(clamp_ms(timeoutMs));
        return false;
    }
    // A write waits in the driver until it has taken the bytes; the port
    // can take more once its transmit queue has drained.
    return wait_queue_empty(port, timeoutMs);
}

bool port_wait_tx_empty(PortHandle& port, int timeoutMs) {
    return wait_queue_empty(port, timeoutMs);
}

bool port_default_path(int index, char* out, size_t outSize, int* err) {
    const int n = std::snprintf(out, outSize, "\\\\.\\COM%d", index + 1);
    if (n < 0 || static_cast<size_t>(n) >= outSize) {
        set_err(err, ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    return true;
}

int name_too_long_error() {
    return ERROR_FILENAME_EXCED_RANGE;
}

void describe_port_path(const char* path, char* out, size_t outSize) {
    if (outSize != 0) std::snprintf(out, outSize, "%s", path);
}

void system_error_text(int code, char* out, size_t outSize) {
    if (outSize == 0) return;
    char text[256] = "";
    const DWORD n =
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                       static_cast<DWORD>(code), 0, text, sizeof text, nullptr);
    // The system's texts end in a full stop and a line end.
    DWORD len = n;
    while (len > 0 && (text[len - 1] == '\r' || text[len - 1] == '\n' || text[len - 1] == '.'))
        --len;
    text[len] = '\0';
    if (len == 0) {
        std::snprintf(out, outSize, "system error %d", code);
    } else {
        std::snprintf(out, outSize, "%s", text);
    }
}

namespace {
// The performance counter in units of 1/perSecond s. Whole seconds and the
// rest apart, so the product never overflows.
int64_t counter_in(int64_t perSecond) {
    static const int64_t frequency = [] {
        LARGE_INTEGER f{};
        QueryPerformanceFrequency(&f);
        return static_cast<int64_t>(f.QuadPart);
    }();
    LARGE_INTEGER now{};
    QueryPerformanceCounter(&now);
    const int64_t ticks = now.QuadPart;
    return ticks / frequency * perSecond + ticks % frequency * perSecond / frequency;
}
}  // namespace

int64_t monotonic_ms() {
    return counter_in(1000);
}

int64_t monotonic_us() {
    return counter_in(1000000);
}

void sleep_ms(int ms) {
    if (ms > 0) Sleep(static_cast<DWORD>(ms));
}

void sleep_us(int64_t us) {
    if (us > 0) Sleep(static_cast<DWORD>((us + 999) / 1000));
}

std::FILE* create_log_file(const char* name) {
    // Not inherited by child processes; opened as whatever sits under the
    // name (a symbolic link or junction itself, not its target), so that a
    // link planted there is refused rather than followed. Only a plain file
    // with that one name is emptied and written.
    SECURITY_ATTRIBUTES sa{};
    sa.nLength = sizeof sa;
    sa.bInheritHandle = FALSE;
    // An existing entry is opened as it is; only where there is none is a
    // file created, never through a link that points nowhere.
    auto open = [&](DWORD disposition) {
        return CreateFileA(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           &sa, disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                           nullptr);
    };
    HANDLE h = open(OPEN_EXISTING);
    if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_NOT_FOUND) h = open(CREATE_NEW);
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    BY_HANDLE_FILE_INFORMATION info{};
    const DWORD refused =
        FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE;
    // A second name for the same file (a hard link) would let the log
    // empty a file that lives elsewhere.
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & refused) != 0 || info.nNumberOfLinks != 1 ||
        !reached_by_its_own_name(h, name) ||
        SetFilePointer(h, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER || !SetEndOfFile(h)) {
        CloseHandle(h);
        return nullptr;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDWR | _O_TEXT);
    if (fd < 0) {
        CloseHandle(h);
        return nullptr;
    }
    std::FILE* file = _fdopen(fd, "w+t");
    if (file == nullptr) _close(fd);  // closes the handle as well
    return file;
}

}  // namespace q417

// The library's entry point for load and unload notifications. Only the
// detach of a FreeLibrary (reserved is null) releases the ports and the log;
// at the end of the process (reserved not null) the system is tearing the
// process down and closes the handles itself, so nothing is done.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_DETACH && reserved == nullptr) q417::link_unload();
    return TRUE;
}
