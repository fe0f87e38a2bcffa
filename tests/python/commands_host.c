/* The device commands through the C interface, in the order the Python
 * test gives them through q417link.Instrument, with the record set as
 * Instrument sets it: the instrument's trace of the two runs must agree.
 *
 *   commands_host DEVICE
 */
#include <stdio.h>
#include <string.h>

#include "q417link.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: commands_host DEVICE\n");
        return 2;
    }
    static DeviceParams r;
    char advice[64] = "";
    memset(&r, 0, sizeof r);
    r.comPort = 0;
    r.scanInterval = 1.0;
    r.subSample = 160;
    r.wordCnt = 3;
    r.gain = 1.0;
    r.convCycles = 2;
    r.modeRegLo = 2;
    r.modeRegMid = 128;
    r.adModeMid = 128;
    r.baudCode = 0;
    r.avgCount = 1;
    r.pollMode = 1;
    r.inQueueSize = 32767;
    SetPortDevice(0, argv[1]);
    SetPtrs(&r, 0, advice);
    if (SignOn(0, 0) != 0) {
        fprintf(stderr, "commands_host: sign-on failed\n");
        return 1;
    }
    ClearVoltageArray();
    int failed = 0;
    r.digOut = 0xA5;
    failed |= SetDigOut();
    r.digOut = 0;
    failed |= SetDigOut();
    failed |= GetDigIn(142);
    const int checked = r.lastDigInp;
    failed |= GetDigIn(128);
    const int plain = r.lastDigInp;
    r.dac1volts = 1.0f;
    failed |= ChangeAnalogOutput(1);
    r.dac2volts = 2.5f;
    failed |= ChangeAnalogOutput(2);
    r.dac1volts = 5.0f;
    failed |= ChangeAnalogOutput(1);
    r.dac2volts = 0.0f;
    failed |= ChangeAnalogOutput(2);
    r.dac1volts = 0.3f;
    failed |= ChangeAnalogOutput(1);
    failed |= GetVer();
    const int checksum = GetCheckSum();
    failed |= SysCal();
    ClearVoltageArray();
    r.pollChan = 1;
    failed |= SetChanCode();
    ClearVoltageArray();
    failed |= GetConversion();
    printf("digital in %d %d, version %d, checksum %d, channel 1 %.4f mV\n", checked, plain,
           r.version, checksum, r.millivolts);
    CloseDevice();
    return failed != 0 ? 1 : 0;
}
