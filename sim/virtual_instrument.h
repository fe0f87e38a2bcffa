// The virtual instrument: the whole wire protocol of the data-acquisition
// instrument served on a pseudo-terminal, with line timing and injectable
// faults. The host program talks to the slave side exactly as it would talk
// to a USB-serial adapter.
//
// Usage from a test:
//
//     q417sim::VirtualInstrument sim;            // or sim(options)
//     ASSERT_TRUE(sim.start());                   // own thread, new pty
//     ASSERT_TRUE(sim.createLink(dir + "/COM1")); // symlink to the slave
//     SetPortDevice(0, sim.slavePath().c_str());  // bind port index 0
//     ... call the library ...
//     ASSERT_TRUE(sim.waitUntil([&] { return sim.state().scanning; }, 2000));
//     EXPECT_EQ(sim.state().channel, 7);
//     auto bytes = sim.hostBytes();               // everything the host sent
//     sim.clearTrace();
//
// Inputs, faults, pacing and delivery may be changed at any time while it
// runs. Every accessor returns a snapshot taken under the instrument's lock,
// so they are safe to call from any thread and inside waitUntil predicates.
//
// Reply keys (for the per-reply faults): the command byte of the exchange
// (128, 129, 132, 134, 135, 137..142), or one of the constants below for the
// exchanges that have no command byte of their own. kReplyScanRecord bends
// every record of a running scan: a wrong first byte, a record cut short (to
// nothing: the stream runs on unheard), or records held back.
//
// Delivery: between the line and the pty sits a model of the host's serial
// adapter (adapter_model.h). By default it passes each byte on as it comes
// off the line, as a UART does; a USB-serial adapter's latency timer or idle
// flush hands the host its bytes in bunches instead. The line times of the
// trace stay the same either way; hostUs tells when the host got them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "adapter_model.h"
#include "signal_source.h"

namespace q417sim {

constexpr int kReplySync = 0;          // the 3 answering a lone 0
constexpr int kReplySpeedCode = 136;   // the echo of the speed code
constexpr int kReplyModeEcho = 256;    // the 3-byte mode echo (sign-on and reload)
constexpr int kReplyEchoTest = 257;    // the echo of a lone test byte
constexpr int kReplyScanRecord = 258;  // each record of a scan stream

// The widest scan-timer error SimOptions::clockPpm takes: a crystal is some
// hundred ppm off, a ceramic resonator up to 5000.
constexpr double kMaxClockPpm = 10000.0;

// Faults that bend one kind of reply. Unset fields leave the reply alone.
struct ReplyFault {
    int wrongFirstByte = -1;  // 0..255: sent instead of the reply's first byte
    int cutAfter = -1;        // >= 0: only this many bytes of the reply go out
    int delayMs = 0;          // the reply leaves this much later
};

struct Faults {
    bool silent = false;                // reads everything, answers nothing
    bool neverSync = false;             // never answers 3 to a lone 0
    int wrongSpeedEchoes = 0;           // the next K speed-code echoes are wrong
    int modeEchoIndex = -1;             // 0..2: this byte of the mode echo is replaced
    uint8_t modeEchoValue = 0;          //   by this value
    std::map<int, ReplyFault> replies;  // by reply key
    double garbageRate = 0.0;           // random bytes per second injected into the output
    bool floodScan = false;             // scan records back to back, ignoring the interval
};

struct SimOptions {
    bool pacing = true;        // output and input take 10 bit times per byte
    long lineBaud = 0;         // 0: follow the host's line speed; else fixed
    int wordSize = 3;          // data bytes per reading: 2 or 3
    uint8_t version = 0x11;    // answer to the version command
    uint8_t digitalInput = 0;  // what the digital input port reads
    double zeroCount = 100.0;  // count at 0 mV
    double countsPerMv = 8388608.0 / 5000.0;
    unsigned seed = 417;  // noise and garbage generator
    // How far the scan timer's own oscillator is off the host's clock, in
    // parts per million of the interval, within +-kMaxClockPpm: positive, it
    // runs fast and a scan's interval on the line is the programmed one
    // x (1 - clockPpm / 1e6), so records come more often than programmed;
    // negative, it runs slow. A scan takes it at its start. Only the scan
    // timer follows it: the conversion time of a polled reading does not.
    double clockPpm = 0.0;
    Faults faults;
    // Inputs by channel number 0..15; channels not listed read 0 mV, except
    // channel 6, the reference, which reads 5000 mV unless set here.
    std::map<int, SignalSource> signals;
    // How the port hands the bytes that come off the line on to the host
    // (default: pass-through, each byte as it comes). A latency timer's ticks
    // run from the instrument's start: its phaseUs counts from there.
    Delivery delivery;
};

// What the host has set, and what the instrument is doing.
struct DeviceState {
    std::string protocolState;  // "idle", "speed-accepted", "mode-load", ...
    int channel = 0;
    uint8_t digitalOut = 0;
    uint16_t dacCounts[2] = {0, 0};  // 14-bit counts of outputs 1 and 2
    uint8_t modeRegHi = 0, modeRegMid = 0, convCycles = 2, rateReload = 96, divideBy = 0;
    uint32_t intervalTicks = 4799;  // as loaded: one less than the ticks per record
    int speedCode = 0;
    bool scanning = false;
    int scanToken = 0;
    uint64_t recordsSent = 0;
    bool hostPresent = false;  // a slave fd is open
    bool hostRaw = false;      // and the host has put the port in raw mode
    long hostBaud = 0;         // the host's line speed as the master sees it
    uint64_t hostOpens = 0;    // times the sim saw the slave opened
    uint64_t hostCloses = 0;   // times the sim saw the slave closed
    uint64_t syncAnswers = 0;  // 3s sent in answer to a lone 0
    bool pluggedIn = false;    // false after hangUp() or unplug() until replug()
};

struct TracePacket {
    // Event: not bytes but something that befell the port ("unplug",
    // "replug"), with no bytes, its time in firstUs and lastUs.
    enum class Dir { HostToSim, SimToHost, Event };
    uint64_t seq = 0;  // grows by one per packet, never reused
    Dir dir = Dir::HostToSim;
    std::vector<uint8_t> bytes;
    std::string kind;      // "sync", "mode", "conversion", "bad-sum", "reply:129", ...
    int64_t firstUs = -1;  // monotonic microseconds (nowUs), first and last byte
    int64_t lastUs = -1;   //   on the wire; -1 while a reply is still queued,
                           //   0 when it was lost (no host held the port)
    // SimToHost: when its last byte was handed to the host (written to the
    // pty), which the delivery may make later than lastUs; -1 while it has
    // not been yet, 0 when it never will be (lost on the way: no host held
    // the port, or the port closed while the adapter held it).
    int64_t hostUs = -1;
};

class VirtualInstrument {
  public:
    explicit VirtualInstrument(SimOptions options = {});
    ~VirtualInstrument();
    VirtualInstrument(const VirtualInstrument&) = delete;
    VirtualInstrument& operator=(const VirtualInstrument&) = delete;

    // Opens a pseudo-terminal and serves it on a thread of its own.
    bool start();
    // Stops the thread, closes the pty and removes the link. Idempotent.
    void stop();
    bool running() const;

    // The pty's slave: the host's device node. After unplug() the vanished
    // one until replug() brings a new one.
    std::string slavePath() const;
    // Symlink linkPath -> slavePath(). Refuses any path that already exists
    // (a user's file or link is never replaced); *error is then the errno.
    // Only the link made here is ever removed or replaced again (stop,
    // hangUp, replug).
    bool createLink(const std::string& linkPath, int* error = nullptr);
    std::string linkPath() const;

    // Inputs.
    void setSignal(int channel, const SignalSource& source);
    void setDigitalInput(uint8_t value);
    void setVersion(uint8_t value);
    void setWordSize(int bytes);  // 2 or 3
    void setPacing(bool on);
    void setClockPpm(double ppm);  // SimOptions::clockPpm, from the next scan start on
    // A new delivery rule from now on; bytes the adapter holds keep the
    // times they already have.
    void setDelivery(const Delivery& delivery);
    void setZeroCount(double count);
    void setCountsPerMv(double countsPerMv);

    // Faults.
    void setFaults(const Faults& faults);
    Faults faults() const;
    void clearFaults();
    void setSilent(bool on);
    void setNeverSync(bool on);
    void setWrongSpeedEchoes(int count);
    void setModeEchoFault(int index, uint8_t value);  // index -1 clears
    void setReplyFault(int replyKey, const ReplyFault& fault);
    void setWrongFirstByte(int replyKey, int value);  // -1 clears
    void setCutReply(int replyKey, int afterBytes);   // -1 clears
    void setReplyDelay(int replyKey, int ms);         // 0 clears
    void setGarbageRate(double bytesPerSecond);
    void setFloodScan(bool on);
    // Line noise on demand: these bytes go out to the host once everything
    // queued before them has; they are traced as "noise" and, like garbage,
    // do not count in the check byte.
    void injectBytes(const std::vector<uint8_t>& bytes);

    // The port vanishes as on a USB unplug that stops the instrument too: the
    // master closes (the host sees a hang-up), the link is removed and a scan
    // stops; replug() then starts the instrument afresh.
    void hangUp();
    // The USB-serial adapter drops off the bus while the instrument keeps its
    // own power: the master closes, so that a host holding the slave sees a
    // hang-up (poll POLLHUP, read 0, write EIO) and the node vanishes; the
    // link stays, pointing at the vanished node. The instrument runs on: a
    // scan keeps to its timer, and what it sends meanwhile is lost. Traced
    // as an "unplug" event. Returns once the host can see the hang-up; false
    // when not running or already off the bus.
    bool unplug();
    // After unplug(): the adapter is back under a new node (a pty other than
    // the vanished one), the link is re-pointed at it in one step (a new
    // symlink renamed over the old), and the instrument is as it was: a scan
    // still runs and its records come through again. Traced as a "replug"
    // event. Otherwise (after hangUp(), or while plugged in) a new pty comes
    // up, the link (if any) is made again, and the instrument starts afresh
    // in its idle state with its registers kept. False when the pty cannot
    // be opened (it stays unplugged) or the link cannot be made, with the
    // errno in *linkError (a path that is no longer the link made here is
    // left alone: EEXIST); the pty serves then.
    bool replug(int* linkError = nullptr);

    DeviceState state() const;

    std::vector<TracePacket> trace() const;
    std::vector<TracePacket> traceSince(uint64_t seq) const;  // packets with seq >= this
    std::vector<uint8_t> hostBytes() const;                   // every byte the host sent, in order
    std::vector<uint8_t> simBytes() const;  // every byte that went out to the host
    void clearTrace();

    // Waits until pred() is true, re-checking whenever the instrument changes
    // anything; false at the deadline. pred may call any accessor.
    bool waitUntil(const std::function<bool()>& pred, int timeoutMs) const;
    // Waits until the host has sent at least n bytes (counted since clearTrace).
    bool waitForHostBytes(size_t n, int timeoutMs) const;

    // The clock of the trace: CLOCK_MONOTONIC in microseconds.
    static int64_t nowUs();

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace q417sim
