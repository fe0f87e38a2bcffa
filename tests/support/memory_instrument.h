// The instrument on the memory backend's line: it answers what the library
// writes (sign-on, polled readings, the short commands, scans) with the
// bytes and the timing of the real one, on the backend's virtual clock, so
// that a test runs an hour of scanning in seconds. Both directions take ten
// bit times a byte at the configured line speed; a reading takes its
// conversion time; scan records leave on the programmed interval. Stray
// bytes (noise) can be put on the line at random; whatever delivery model
// the backend has (memport::set_delivery) then bunches them with the rest.
//
//     q417::memport::fresh_library();
//     q417test::MemoryInstrument instrument;     // installs its write hook
//     SetPtrs(&rec, 0, nullptr);
//     SignOn(0, 0);                               // answered in virtual time
//     StartScanning(139, 0);
//     ... GetOneScan() ...
//     instrument.records();                        // every record on the line
//
// Scan records count up by a fixed step from a base, so each record's count
// tells its place in the stream (recordIndex). One instance at a time; it
// lives as long as the test's library session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <random>
#include <vector>

namespace q417test {

struct MemoryInstrumentOptions {
    int wordSize = 3;  // data bytes per reading: 2 or 3
    // Stray bytes per second, put on the line at random times (Poisson).
    double straysPerSecond = 0.0;
    uint64_t seed = 417;
    // How fast the instrument's scan timer runs against the host's clock,
    // in parts per million: positive runs fast, so that the interval on
    // the line is the programmed one x (1 - ppm / 1e6).
    double clockPpm = 0.0;
    // Records are scheduled this far ahead of the clock.
    int64_t scanHorizonUs = 3600LL * 1000000;
    // Scan record k carries the count recordBase + k * recordStep (modulo
    // the word size).
    uint32_t recordBase = 0x010203;
    uint32_t recordStep = 0x0301;
    // Scan records (by their place in the stream) one byte of which the
    // host's receiver gets with a framing error, or loses: record -> byte.
    std::map<uint64_t, int> garbledRecordBytes;
    std::map<uint64_t, int> lostRecordBytes;
    // Records that leave the line this much later than due (the later
    // ones keep their times): record -> microseconds.
    std::map<uint64_t, int64_t> delayedRecordsUs;
    // Records whose bytes the sender holds up on their way (a busy
    // simulator, a loaded bus): record -> extra microseconds before each of
    // its bytes after the first.
    std::map<uint64_t, std::vector<int64_t>> stalledRecordsUs;
    // Stray bytes at these times after a record was due to leave: record ->
    // microseconds, one byte each.
    std::multimap<uint64_t, int64_t> straysAfterRecordsUs;
    // What the zero and the reference input read (channels 7 and 6), and
    // any other channel.
    uint32_t zeroCount = 100;
    uint32_t referenceCount = 8388708;
    uint32_t inputCount = 4194404;
};

class MemoryInstrument {
  public:
    explicit MemoryInstrument(MemoryInstrumentOptions options = {});
    ~MemoryInstrument();
    MemoryInstrument(const MemoryInstrument&) = delete;
    MemoryInstrument& operator=(const MemoryInstrument&) = delete;

    struct Record {
        int64_t lineUs;  // when its last byte was on the line
        uint32_t count;
    };
    // Every scan record that went on the line before the stop reached the
    // instrument, in order.
    const std::vector<Record>& records() const { return records_; }
    // Stray bytes put on the line, with their times.
    const std::vector<int64_t>& strays() const { return strays_; }
    // The place of a count in the stream of scan records, or -1 for a count
    // that no record carries.
    int64_t recordIndex(uint32_t count) const;
    bool scanning() const { return scanning_; }
    int64_t charUs() const;

  private:
    void onWrite(const uint8_t* data, size_t n);
    void onByte(uint8_t b, int64_t arrivalUs);
    void onPacket(uint8_t a, uint8_t b, int64_t arrivalUs);
    // `garbled`/`lost`: the place of a byte the host gets with a framing
    // error or loses (-1: none).
    void reply(std::vector<uint8_t> bytes, int64_t notBeforeUs, int garbled = -1, int lost = -1,
               const std::vector<int64_t>* stallsUs = nullptr);
    void startScan(uint8_t token, int64_t atUs);
    void stopScan(int64_t atUs);
    int64_t recordDueUs(uint64_t k) const;
    void sendRecord();
    void scheduleNextRecord();
    void scheduleStray(int64_t dueUs, bool again);
    int64_t nextStrayGapUs();
    uint32_t countOf(int channel) const;
    std::vector<uint8_t> countBytes(uint32_t count) const;

    MemoryInstrumentOptions opt_;
    std::mt19937_64 rng_;
    int64_t lineFreeUs_ = 0;  // when the instrument's transmitter is free
    int64_t hostLineUs_ = 0;  // when the host's last byte has arrived

    enum class Proto { kIdle, kBaudCode, kSpeedAccepted, kModeLoad, kIntervalLoad, kReload };
    Proto proto_ = Proto::kIdle;
    int registerPackets_ = 0;
    uint8_t modeHi_ = 0, modeMid_ = 0, convCycles_ = 2, rateReload_ = 96;
    uint32_t intervalTicks_ = 4799;
    int speedCode_ = 0;
    int channel_ = 0;
    uint8_t checkSum_ = 0;

    bool scanning_ = false;
    uint64_t scanGeneration_ = 0;
    int scanWords_ = 3;
    int64_t scanStartUs_ = 0;
    int64_t scanEndUs_ = 0;
    double intervalUs_ = 0.0;
    uint64_t nextRecord_ = 0;
    std::vector<Record> records_;
    std::vector<int64_t> strays_;
};

}  // namespace q417test
