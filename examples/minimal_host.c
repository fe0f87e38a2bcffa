/* The smallest host program: sign on to the instrument on COM1 and print
 * five averaged readings of input 0 in millivolts. Plain C against the
 * library's C interface. */
#include <stdio.h>
#include <string.h>

#include "q417link.h"

int main(void) {
    static DeviceParams rec; /* owned by the host, at a fixed address */
    char advice[32] = "";
    memset(&rec, 0, sizeof rec);
    rec.comPort = 0; /* COM1: ./COM1, or SetPortDevice(0, "/dev/ttyUSB0") */
    rec.baudCode = 0; /* 9600 baud */
    rec.scanInterval = 1.0;
    rec.subSample = 160;
    rec.convCycles = 2;
    rec.modeRegLo = 2;
    rec.modeRegMid = 128;
    rec.wordCnt = 3;
    rec.avgCount = 4;
    rec.gain = 1.0;
    rec.pollMode = 1;
    rec.pollChan = 0;
    rec.inQueueSize = 32767;

    SetPtrs(&rec, 0, advice);
    int16_t status = SignOn(0, 0); /* opens, synchronises, programs, calibrates */
    if (status != 0) {
        fprintf(stderr, "sign-on failed with status %d\n", status);
        return 1;
    }
    ClearVoltageArray(); /* the next reading restarts the average */
    for (int i = 0; i < 5; ++i) {
        if (GetConversion() != 0) {
            fprintf(stderr, "reading failed%s%s\n", advice[0] ? ": " : "", advice);
            CloseDevice();
            return 1;
        }
        printf("%.4f mV\n", rec.millivolts);
    }
    CloseDevice();
    return 0;
}
