/*
 * q417link: driver library for the Q417 serial data-acquisition instrument.
 *
 * API principles
 * --------------
 * - The caller owns one DeviceParams record and registers it with SetPtrs()
 *   before any other call. Every operation reads its settings from that
 *   record and writes its results back into it, in place, during the call.
 *   A field changed between two calls takes effect at the next call.
 * - Every operation returns a small status: 0 is success, small positive
 *   numbers are distinct failures listed with each function. Exceptions:
 *   SetPtrs() returns 1 on success and 0 when given no record;
 *   GetOneScan()/GetVoltage() can return -1; GetNumScansInBuffer() returns a
 *   count or -1; Gconv(), CloseDevice() and RemFromBuffer() return nothing.
 * - With no record registered, or with a record field outside its range
 *   (comPort 0..15, baudCode 0..5, wordCnt 2 or 3, avgCount 1..102, pollMode
 *   0 or 1) that the operation uses, the operation is refused: it sends
 *   nothing, opens nothing, leaves the record as it was and returns
 *     1  SignOn, GetOneScan, GetVoltage, GetConversion, ClearVoltageArray,
 *        OffsetCal, StopScanning, CheckScanTime, SetChanCode, SetDigOut,
 *        ChangeAnalogOutput
 *     2  FullScaleCal, SysCal, StartScanning, EchoTest
 *     3  GetDigIn, GetVer, GetCheckSum
 *     4  SendADMode
 *    -1  GetNumScansInBuffer
 *   Gconv, CloseDevice and RemFromBuffer then simply return. A full SignOn
 *   checks all five fields, since its closing calibration takes readings;
 *   one that continues a synchronise-only sign-on uses the port already
 *   open and checks wordCnt, avgCount and pollMode.
 * - A port that vanishes (a USB adapter unplugged) makes every call fail
 *   within its own deadline; a later SignOn on a port that is back works.
 *   GetNumScansInBuffer returns -1 and StopScanning 1 for a port that no
 *   longer answers; SendADMode returns 4 when its transmit queue does not
 *   drain within 3 s or the port stops answering.
 * - The library has no threads. Every call runs to completion on the
 *   caller's thread; waits sleep in the kernel until data or the deadline.
 * - A noisy line, late replies, a stream nobody asked for: a reply is
 *   checked before it is believed, and a late one is fenced off (the lone
 *   byte 0x55, echoed after whatever the instrument still had to send), so
 *   that it never passes for the answer to a later request; in polled mode
 *   whatever waits before a request is dropped. A byte received with a line
 *   error (framing, parity, a break; a stretch the port reports overrun)
 *   never makes a reading. SignOn stops a stream left running before it
 *   synchronises.
 * - Scan records carry no framing and no check byte; GetOneScan tells where
 *   one ends by the silence the line shows between records, a silence only
 *   where a look proved it, learning from the stream how the line delivers
 *   (a UART, an adapter's packets). On a clean line every record comes out
 *   once, in order, and none is invented, whatever the adapter and however
 *   late the caller looks; only the records StopScanning drains are not
 *   read. Where the silences show, a stray byte never becomes a reading.
 *   GetScanSlot places each record in time, so a record lost leaves a gap
 *   instead of moving the ones after it. What a stray byte costs behind each
 *   kind of adapter, and where a record's time is the library's best count,
 *   is in docs/noisy-line.md.
 * - Time limits (E = EchoTime, W = WaitTime, both set by SignOn from the
 *   line speed and the conversion settings; at 9600 baud with the usual
 *   settings E = 1033 ms and W = 313 ms). A send takes at most 3000 ms and
 *   only that long when the port accepts nothing; each drop or drain of
 *   stale bytes at most 250 ms; a polled request below (a reading, GetVer,
 *   GetDigIn, GetCheckSum, EchoTest, SendADMode) that timed out adds the
 *   fence: a send and at most E. A port that has reported a hang-up fails
 *   every send and wait at once.
 *     polled reading          250 + send + 1.5 W (wordCnt + 1) + 250
 *                             (twice after ClearVoltageArray)
 *     GetVer, GetDigIn(142)   250 + send + 3 E + 250
 *     GetDigIn(128), GetCheckSum   250 + send + 2 E + 250
 *     EchoTest                250 + send + E + 250
 *     SendADMode              250 + 3 sends + 2 E + 3000 + 3 E + 250
 *     StartScanning           send + E + scanInterval + 1 s
 *     StartScanningNow        send + E (+ scanInterval + 50 ms behind an
 *                             adapter at intervals up to 0.1 s)
 *     GetOneScan              scanInterval + 1 s
 *     StopScanning            send + 1.5 W + 3000
 *     SysCal                  2 x 200 ms + 2 (avgCount + 1) polled readings
 *     SignOn                  up to 4 port openings, each at most
 *                             200 + 3300 + 10 x 300 + 200 + 250 + 500 ms
 *                             plus its sends; then 250 + 100 + 3 E for the
 *                             mode echo, and SysCal
 *     CloseDevice             2 sends + 200 ms
 *
 * Port names: comPort n is the port "COM<n+1>". It resolves to a device in
 * this order: a path registered with SetPortDevice(n, path); an entry named
 * COM<n+1> in the current directory (usually a symlink to /dev/ttyUSB0 or a
 * pseudo-terminal); /dev/ttyS<n>. On Windows: a path registered with
 * SetPortDevice (e.g. "\\.\COM12" or an adapter's device name), else the
 * port \\.\COM<n+1>.
 *
 * Extensions: SetPortDevice, GetLastFailure, GetPortHandle,
 * StartScanningNow and GetScanSlot are this library's own additions to the
 * instrument's classic interface. Host programs written for the classic
 * interface never need them; new programs use them to name a device
 * directly, to tell a user why a sign-on failed, to sleep until the port
 * has data, and to have every scan record promptly and at its true time.
 */
#ifndef Q417LINK_H
#define Q417LINK_H

#include <stdint.h>

/* Q417_API marks the exported functions; Q417_CALL is their calling
 * convention: __stdcall on 32-bit Windows, where host programs (spreadsheet
 * macros, Basic-family programs) declare each function that way and find it
 * by its plain name; the platform's own convention everywhere else. */
#if defined(_WIN32)
#if defined(Q417LINK_BUILD)
#define Q417_API __declspec(dllexport)
#else
#define Q417_API __declspec(dllimport)
#endif
#if defined(_WIN64)
#define Q417_CALL
#else
#define Q417_CALL __stdcall
#endif
#else
#if defined(Q417LINK_BUILD)
#define Q417_API __attribute__((visibility("default")))
#else
#define Q417_API
#endif
#define Q417_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

#pragma pack(push, 4)
/* The shared parameter record. Field order and packing are part of the ABI:
 * every field is aligned to its own size but to no more than 4 bytes. */
typedef struct DeviceParams {
    int16_t comPort;     /* port number less one, 0..15 */
    double scanInterval; /* seconds between scan records */
    int16_t numChannels; /* carried only */
    int16_t tScan;       /* carried only */
    int16_t scanChan;    /* channel while pollMode is 0: 0, 1, 6, 7 */
    int16_t lastDigInp;  /* last digital input byte (GetDigIn) */
    int16_t version;     /* instrument version byte (GetVer) */
    int16_t pollChan;    /* channel while pollMode is 1: 0, 1, 6, 7 */
    int16_t subSample;   /* conversion divisor, 128..255 */
    int32_t lastCount;   /* latest reading in counts */
    int32_t digOut;      /* digital output; low 8 bits are sent */
    int16_t wordCnt;     /* data bytes per reading: 2 or 3 */
    int32_t scanStatus;  /* 3 after a receive-queue overflow */
    int32_t spareA;      /* carried only */
    int16_t spareB;      /* carried only */
    int16_t divideBy;    /* divider setting, third mode-load packet */
    double gain;         /* millivolts per unit of an avgCount-count sum */
    float convRate;      /* conversions per second (written at sign-on) */
    int16_t convCycles;  /* conversion periods per reading */
    int16_t modeRegLo;   /* carried only */
    int16_t modeRegMid;  /* middle mode-register byte */
    int16_t modeRegHi;   /* high mode-register byte */
    int16_t baudCode;    /* 0..5: 9600, 4800, 2400, 1200, 600, 300 baud */
    float dac1volts;     /* analog output 1, volts */
    float dac2volts;     /* analog output 2, volts */
    int16_t dacEnable;   /* carried only */
    int32_t rateReload;  /* 256 - subSample (written at sign-on) */
    int32_t echoCount;   /* successful echo tests */
    int32_t offsetCount; /* zero-input sum of avgCount readings */
    int32_t avgCount;    /* readings in the running average, 1..102 */
    int16_t pollMode;    /* 1 polled readings, 0 scan stream */
    int32_t inQueueSize; /* receive queue size requested, bytes */
    int16_t adModeMid;   /* middle mode byte loaded by SendADMode */
    float spareC;        /* carried only */
    double rangeBits;    /* effective bits of the calibration span */
    uint8_t intervalLo;  /* scan interval ticks less one: low byte */
    uint8_t intervalMid; /* middle byte */
    uint8_t intervalHi;  /* high byte */
    int32_t syncTries;   /* failed sync tries in the last sign-on attempt */
    int16_t ChanChgFlg;  /* nonzero: restart the running average */
    double millivolts;   /* latest result in millivolts */
} DeviceParams;
#pragma pack(pop)

#ifdef __cplusplus
#define Q417_STATIC_ASSERT static_assert
#else
#define Q417_STATIC_ASSERT _Static_assert
#endif
Q417_STATIC_ASSERT(sizeof(DeviceParams) == 148, "DeviceParams must be 148 bytes");

/* Registration. Returns 1; 0 (and nothing registered) for a null record.
 * adviceBuffer, if not null, must hold at least 28 bytes. */
Q417_API int16_t Q417_CALL SetPtrs(DeviceParams* record, int32_t reserved, char* adviceBuffer);

/* Binds port index 0..15 to a device path (null or "" removes the binding).
 * Returns 0, or 1 for a bad index. */
Q417_API int16_t Q417_CALL SetPortDevice(int16_t portIndex, const char* path);

/* Extension: why the most recent SignOn failed, as one line of text:
 *   "<step> <device>: <reason>"
 * where step is one of
 *   open         the device did not open (missing, not permitted, in use)
 *   configure    the line settings were refused
 *   sync         no answer to the wake-up byte (cable, power, line rate)
 *   speed        no or a wrong echo of the speed code
 *   mode         no or a wrong echo of the mode registers
 *   calibration  the closing calibration failed
 * device is the path the port resolved to ("COM1 -> /dev/ttyUSB0" for a
 * link), and reason the system's text for its error, e.g.
 *   "open /dev/ttyUSB0: Permission denied"
 * or, where the system reported no error, what the instrument did not do.
 * The text is empty while no sign-on has failed: every SignOn clears it, so
 * after a successful one it stays empty. It is copied into text, cut to
 * textSize - 1 characters and zero-terminated (512 bytes hold every text but
 * those with very long paths); a null text or textSize <= 0 copies nothing.
 * Returns the system error code of the failure (an errno value on Linux, for
 * instance ENOENT, EACCES or EBUSY), or 0 when the failure had none or
 * nothing has failed. Statuses, the record and debug.txt are unaffected. */
Q417_API int32_t Q417_CALL GetLastFailure(char* text, int32_t textSize);

/* Extension: the system's handle of the open port: its file descriptor
 * (on Windows its HANDLE, cast) is stored in *handle and 0 returned; while
 * no port is open -1 is stored and 1 returned (a null handle stores nothing
 * and returns 1). The handle stays the library's and is valid until
 * CloseDevice or the next SignOn. A host only waits on it, to sleep until
 * the instrument has sent something (poll or select for readable), and
 * never reads, writes, configures or closes it. The library reads ahead, so
 * the descriptor shows only what it has not taken in yet: wait only after
 * GetNumScansInBuffer found no whole record, and for no longer than a
 * record's time on the line and a few milliseconds before asking again (a
 * record's last byte may be in hand while the silence after it is proven).
 * A port that hung up stays readable until CloseDevice. On Windows the port
 * is opened for plain synchronous I/O, where a wait of another thread on
 * the handle would hold up the library's own reads: the handle serves the
 * system's status queries (GetFileType, GetCommModemStatus), and a host
 * waits in GetOneScan, in a thread of its own where it must not block. */
Q417_API int16_t Q417_CALL GetPortHandle(intptr_t* handle);

/* Extension: StartScanning without its settle delay. The same checks,
 * bytes on the wire, statuses and log texts, but it returns as soon as the
 * start token's echo is in instead of waiting scanInterval + 1 s more, so
 * that the scan's first records reach the host as promptly as later ones.
 * Behind a USB adapter at intervals up to 0.1 s it first watches the first
 * records in, at most an interval and 50 ms, until it has measured the
 * adapter's packets (a host that only polls could not); they are then
 * handed out at once. */
Q417_API int16_t Q417_CALL StartScanningNow(int32_t token, int32_t data);

/* Extension: where the record GetOneScan (or GetVoltage in scan mode) last
 * returned lies in time. *slot: the scan intervals from the start to when
 * the instrument sent it, 0 for its first record after StartScanning or
 * StartScanningNow; records the library dropped (a stray byte, a line
 * error, a record cut short) leave their slots out, so slot x scanInterval
 * is the record's time on the instrument's clock whatever was lost before
 * it. *arrivalUs: when its last byte reached the port, on the host's
 * monotonic clock in microseconds (CLOCK_MONOTONIC on Linux, the
 * performance counter on Windows). *lost: the records known lost so far in
 * this scan (slot + 1 - records returned). Null pointers are skipped.
 * Returns 0, or 1 (storing nothing) while no record has been returned since
 * the scan's start. Where the records' timing cannot tell one slot from the
 * next (bytes bunched by an adapter), the slot is counted from the bytes;
 * docs/noisy-line.md says where. */
Q417_API int16_t Q417_CALL GetScanSlot(int64_t* slot, int64_t* arrivalUs, int64_t* lost);

/* Connection. mode 1: synchronise only; other values: full sign-on.
 * debugLevel 0 leaves the log alone, 1 opens debug.txt, 2 adds the port
 * trace. Status 0 ok; 1 port, sync, speed or mode failure (or zero
 * calibration span); 2 a calibration reading failed; 4 span below 1000. */
Q417_API int16_t Q417_CALL SignOn(int16_t mode, uint8_t debugLevel);
Q417_API void Q417_CALL CloseDevice(void);

/* Readings. GetOneScan: 0 ok, 1 incomplete record, -1 incomplete first
 * record, 2 receive queue too full (records the library has taken from the
 * port count as queued). GetVoltage: 0 ok, 1 polled reading failed, else
 * the GetOneScan status. GetConversion: 0 or 1. */
Q417_API int16_t Q417_CALL GetOneScan(void);
Q417_API int16_t Q417_CALL GetVoltage(void);
Q417_API int16_t Q417_CALL GetConversion(void);
Q417_API void Q417_CALL Gconv(void);
Q417_API int16_t Q417_CALL ClearVoltageArray(void);

/* Calibration. SysCal: 0 or the FullScaleCal failure. OffsetCal: 0, 1 a
 * reading failed. FullScaleCal: 0, 1 zero span, 2 a reading failed,
 * 4 |span| below 1000. */
Q417_API int16_t Q417_CALL SysCal(void);
Q417_API int16_t Q417_CALL OffsetCal(void);
Q417_API int16_t Q417_CALL FullScaleCal(void);

/* Scanning. StartScanning: 0 started, 1 wrong echo, 2 no echo.
 * StopScanning: 0 stop echoed, 1 not (or the port is gone).
 * GetNumScansInBuffer: queued readings, 0 none, -1 overflow or failure.
 * CheckScanTime: 0 accepted and stored in scanInterval, 1 rejected. */
Q417_API int16_t Q417_CALL StartScanning(int32_t token, int32_t data);
Q417_API int16_t Q417_CALL StopScanning(void);
Q417_API int32_t Q417_CALL GetNumScansInBuffer(void);
Q417_API int16_t Q417_CALL CheckScanTime(double* requested, double* maxOut, double* minOut);
Q417_API void Q417_CALL RemFromBuffer(int32_t count);

/* Device commands. Statuses (link/README.md says which texts and numbers never change):
 * SetChanCode/SetDigOut: 0 sent, 1 not sent in 3000 ms.
 * GetDigIn: 0, 1 check byte, 2 echo, 3 incomplete, 4 bad token.
 * ChangeAnalogOutput: 0, 1 dac not 1 or 2.
 * GetVer: 0, 1 no version byte, 2 wrong echo, 3 no echo.
 * GetCheckSum: 0 agrees, 1 differs, 2 wrong echo, 3 incomplete.
 * SendADMode: 0, 1 echo differs, 2 incomplete, 3 wrong 132 echo, 4 none
 * (also 4 when the port has gone away).
 * EchoTest: 0 echoed, 1 wrong byte, 2 no byte. */
Q417_API int16_t Q417_CALL SetChanCode(void);
Q417_API int16_t Q417_CALL SetDigOut(void);
Q417_API int16_t Q417_CALL GetDigIn(int32_t token);
Q417_API int16_t Q417_CALL ChangeAnalogOutput(int16_t dac);
Q417_API int16_t Q417_CALL GetVer(void);
Q417_API int16_t Q417_CALL GetCheckSum(void);
Q417_API int16_t Q417_CALL SendADMode(void);
Q417_API int16_t Q417_CALL EchoTest(void);

#ifdef __cplusplus
}
#endif

#endif /* Q417LINK_H */
