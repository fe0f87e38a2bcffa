// What the virtual instrument answers: its registers, the protocol's state
// machine, the scan, and the queue of replies with their faults; what its
// inputs read comes from their signal sources (signal_source.h). It has no
// thread, no port and no clock of its own: the bytes the host sent go in with
// the time they came off the line, service(nowUs) interprets what has come
// and queues what is due, and the queued output items come out with the
// earliest time each may leave. Whoever drives it
// (the virtual instrument on its pseudo-terminal, or a test transport on a
// virtual clock) paces the items onto a line and calls service() again by the
// time it returns.
//
//     q417sim::InstrumentTrace trace;
//     q417sim::InstrumentProtocol p(options, &trace);
//     p.start(0);
//     p.setLineTiming(1042, false);        // 9600 baud
//     p.receive(0, 1042);                  // a lone 0, in at 1.042 ms
//     int64_t next = p.service(10000, true);   // no more bytes: it was a sync
//     const auto* item = p.nextOutput();   // {3}, not before 1.042 ms
//     p.takeByte(11000);                   // on the line at 11 ms
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "instrument_trace.h"
#include "virtual_instrument.h"

namespace q417sim {

// One reply, record or stray packet on its way to the host.
struct OutputItem {
    std::vector<uint8_t> bytes;
    int64_t notBeforeUs = 0;  // its first byte leaves no earlier than this
    std::string kind;         // as traced: "reply:129", "record", "noise", ...
    bool record = false;      // a record of a running scan
    uint64_t traceSeq = 0;    // its packet in the trace
    size_t sent = 0;          // bytes of it already on the line
};

// A byte taken off the front of the output queue.
struct LineByte {
    uint8_t value = 0;
    uint64_t traceSeq = 0;  // the packet it belongs to
    bool last = false;      // the last byte of that packet
};

class InstrumentProtocol {
  public:
    // Packets in both directions are traced into *trace, which must outlive
    // this.
    InstrumentProtocol(SimOptions options, InstrumentTrace* trace);

    // The configuration: inputs and faults may be changed at any time. Its
    // lineBaud, garbageRate and delivery belong to the line and are not read
    // here (the line's timing comes in through setLineTiming); pacing only
    // sets how many records a flooding scan keeps queued.
    SimOptions& options() { return opt_; }
    const SimOptions& options() const { return opt_; }
    // The generator of noise and garbage, seeded from options().seed; a line
    // that injects garbage draws from it too, so that one seed gives one run.
    std::mt19937_64& random() { return rng_; }

    // One character time on the line (0 without pacing), by which a packet's
    // bytes are told from lone bytes; garbled: the host's speed is not the
    // line's, so every answer comes out as framing garbage.
    void setLineTiming(int64_t charUs, bool garbled);

    // The time the signal sources count from, and a fresh start.
    void start(int64_t nowUs);
    // Idle again, no scan, the check sum cleared; the registers are kept.
    void reset(int64_t nowUs);
    void stopScan();

    // A byte the host sent, whose last bit was in at arrivalUs (times must not
    // go back).
    void receive(uint8_t byte, int64_t arrivalUs);
    // Bytes the host sent at another speed than the line's: traced as
    // "garbled" and answered with as many garbage bytes.
    void receiveGarbled(const std::vector<uint8_t>& bytes, int64_t nowUs);
    // What the host sent and was not interpreted yet is gone.
    void clearInput();

    // Interprets everything that has come in by nowUs, gives up on packets
    // that do not come, and queues the scan records due by then. lineReady:
    // the line would take another byte at once (a flooding scan queues
    // records only then). Returns when it needs to run again (INT64_MAX:
    // not before more input comes).
    int64_t service(int64_t nowUs, bool lineReady);
    // A scan that queues records as fast as the line takes them: the caller
    // runs service() again as soon as the line is free.
    bool flooding() const { return scanning_ && opt_.faults.floodScan; }

    // The output queue, in order. Stray bytes (line noise) are queued behind
    // everything before them; they do not count in the check byte.
    void queueStray(std::vector<uint8_t> bytes, int64_t notBeforeUs, const std::string& kind);
    const OutputItem* nextOutput() const { return out_.empty() ? nullptr : &out_.front(); }
    size_t queuedOutputs() const { return out_.size(); }
    // The next byte of the front item goes onto the line at lineUs (traced as
    // its time); the item leaves the queue with its last byte.
    LineByte takeByte(int64_t lineUs);
    // No host holds the port: the items due by nowUs are lost.
    void dropDueOutputs(int64_t nowUs);
    // Every queued item is lost.
    void dropAllOutputs();

    // The protocol's part of the state: registers, protocol state, scan,
    // records sent, sync answers. The host fields are left alone.
    void fillState(DeviceState* s) const;

    // True once after each change of state.
    bool takeChanged();

  private:
    enum class Proto { Idle, SpeedAccepted, ModeLoad, IntervalLoad, ModeReload };
    static const char* protoName(Proto p);

    struct InByte {
        uint8_t value;
        int64_t arrivalUs;  // when its last bit was in, at the line speed
    };

    void touch() { changed_ = true; }
    int64_t gapUs() const;
    void traceIn(size_t n, const std::string& kind);
    void consume(size_t n);
    int wordSize() const { return opt_.wordSize == 2 ? 2 : 3; }
    std::vector<uint8_t> readingBytes(int ch, int64_t tUs);
    int64_t conversionUs() const;
    double tickRate() const;
    std::vector<uint8_t> junk(size_t n);
    void pushOut(std::vector<uint8_t> bytes, int64_t notBefore, const std::string& kind,
                 bool record);
    void reply(int key, std::vector<uint8_t> bytes, int64_t notBefore, bool isCheck = false);
    void enterProto(Proto p, int64_t t);
    void answerSync(int64_t t);
    void speedCodeExchange(uint8_t code, int64_t t);
    void modeEcho(int64_t t);
    void registerPacket(uint8_t a, uint8_t b, int64_t t);
    void startScan(uint8_t token, int64_t t);
    void command(uint8_t cmd, uint8_t data, int64_t t);
    bool parseOne(int64_t now, int64_t& wakeAt);
    void serviceScan(int64_t now, bool lineReady, int64_t& wakeAt);
    void dropFront();

    SimOptions opt_;
    InstrumentTrace* trace_;
    std::mt19937_64 rng_;
    int64_t startUs_ = 0;
    int64_t charUs_ = 0;
    bool garbled_ = false;
    bool changed_ = false;

    // Line and protocol.
    std::deque<InByte> in_;
    Proto proto_ = Proto::Idle;
    int protoCount_ = 0;
    int64_t protoSinceUs_ = 0;
    uint64_t modeStartSeq_ = 0;
    uint8_t txSum_ = 0;
    uint64_t syncAnswers_ = 0;

    // Registers.
    int channel_ = 0;
    uint8_t digitalOut_ = 0;
    uint8_t dacLow_ = 0;
    uint16_t dac_[2] = {0, 0};
    uint8_t modeRegHi_ = 0, modeRegMid_ = 0, convCycles_ = 2, rateReload_ = 96, divideBy_ = 0;
    uint32_t intervalTicks_ = 4799;
    int speedCode_ = 0;

    // Scanning.
    bool scanning_ = false;
    int scanToken_ = 0;
    int64_t scanStartUs_ = 0;
    double scanIntervalUs_ = 0;
    uint64_t scanIndex_ = 0;  // records scheduled since the start
    uint64_t recordsSent_ = 0;

    std::deque<OutputItem> out_;
};

}  // namespace q417sim
