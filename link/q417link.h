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
 *
 * Port names: comPort n is the port "COM<n+1>". It resolves to a device in
 * this order: a path registered with SetPortDevice(n, path); an entry named
 * COM<n+1> in the current directory (usually a symlink to /dev/ttyUSB0 or a
 * pseudo-terminal); /dev/ttyS<n>. On Windows: a path registered with
 * SetPortDevice (e.g. "\\.\COM12" or an adapter's device name), else the
 * port \\.\COM<n+1>.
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

/* Connection. mode 1: synchronise only; other values: full sign-on.
 * debugLevel 0 leaves the log alone, 1 opens debug.txt, 2 adds the port
 * trace. Status 0 ok; 1 port, sync, speed or mode failure (or zero
 * calibration span); 2 a calibration reading failed; 4 span below 1000. */
Q417_API int16_t Q417_CALL SignOn(int16_t mode, uint8_t debugLevel);
Q417_API void Q417_CALL CloseDevice(void);

/* Readings. GetOneScan: 0 ok, 1 incomplete record, -1 incomplete first
 * record, 2 receive queue too full. GetVoltage: 0 ok, 1 polled reading
 * failed, else the GetOneScan status. GetConversion: 0 or 1. */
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

/* Device commands. See each status in the library's documentation:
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
