/*
 * Plays the instrument's side of the serial line in memory: a host write comes in through the
 * port's write hook, is sorted into a packet or single bytes, steps a small protocol state, and is
 * answered by bytes fed back at computed times. hostLineUs_ is when the host's last byte lands,
 * lineFreeUs_ when the last answered byte has left. During a scan a chain of timers sends the
 * records, and stray bytes share the same transmitter. A generation number keeps timers of an
 * earlier scan from acting in a later one.
 */
#include "memory_instrument.h"

#include <cmath>

#include "port_memory.h"

namespace q417test {

namespace memport = q417::memport;

namespace {

constexpr int64_t kDigitalInput = 0;
constexpr uint8_t kVersion = 0x11;

bool isScanToken(uint8_t b) {
    return b == 137 || b == 139 || b == 140 || b == 141;
}

// The inverse of an odd number modulo 2^32 (Newton's iteration).
uint32_t inverse(uint32_t odd) {
    // An odd number squared is 1 modulo 8, so the first guess is right in its low 3 bits. Each
    // pass doubles that to 6, 12, 24 and 48, which covers all 32 bits by the fourth.
    uint32_t x = odd;
    for (int i = 0; i < 5; ++i) x *= 2 - odd * x;
    return x;
}

}  // namespace

MemoryInstrument::MemoryInstrument(MemoryInstrumentOptions options)
    : opt_(options), rng_(options.seed) {
    if (opt_.wordSize != 2) opt_.wordSize = 3;
    opt_.recordStep |= 1;  // odd: every count in a stream tells its place
    memport::on_write([this](const uint8_t* data, size_t n) { onWrite(data, n); });
}

MemoryInstrument::~MemoryInstrument() {
    // The hook and the timers both call into this object, so they must go before its members do.
    memport::on_write(nullptr);
    memport::cancel_timers();
}

int64_t MemoryInstrument::charUs() const {
    const long baud = memport::baud() > 0 ? memport::baud() : 9600;
    return (10 * 1000000 + baud - 1) / baud;
}

// Solves count = base + k * step for k, which needs an odd step. With base 100 and step 5, a count
// of 115 leaves 15, and 15 times the inverse of 5 is 3. The last comparison turns away a count
// with bits above the word size; -1 means the latest scan sent no such record.
int64_t MemoryInstrument::recordIndex(uint32_t count) const {
    const uint32_t mask = opt_.wordSize == 2 ? 0xFFFFu : 0xFFFFFFu;
    const uint32_t k = ((count - opt_.recordBase) * inverse(opt_.recordStep)) & mask;
    if (k >= records_.size()) return -1;
    return records_[k].count == count ? static_cast<int64_t>(k) : -1;
}

uint32_t MemoryInstrument::countOf(int channel) const {
    const uint32_t count = channel == 7   ? opt_.zeroCount
                           : channel == 6 ? opt_.referenceCount
                                          : opt_.inputCount;
    return opt_.wordSize == 2 ? count >> 8 : count;  // a 16-bit converter's top bits
}

std::vector<uint8_t> MemoryInstrument::countBytes(uint32_t count) const {
    std::vector<uint8_t> b;
    for (int i = 0; i < opt_.wordSize; ++i) b.push_back(static_cast<uint8_t>(count >> (8 * i)));
    return b;
}

// The bytes leave one after another once the transmitter is free, each on
// the line for one character time.
void MemoryInstrument::reply(std::vector<uint8_t> bytes, int64_t notBeforeUs, int garbled, int lost,
                             const std::vector<int64_t>* stallsUs) {
    const int64_t c = charUs();
    int64_t t = notBeforeUs > lineFreeUs_ ? notBeforeUs : lineFreeUs_;
    for (size_t i = 0; i < bytes.size(); ++i) {
        t += c;
        // Entry i - 1 is the pause ahead of byte i, so the first byte has none; the bytes after it
        // shift too, because t carries on.
        if (stallsUs != nullptr && i > 0 && i <= stallsUs->size()) t += (*stallsUs)[i - 1];
        const uint8_t b = bytes[i];
        if (static_cast<int>(i) == lost) memport::lose_at(t, 1);
        if (static_cast<int>(i) == garbled) {
            memport::feed_line_error_at(t, b, memport::LineError::kFraming);
        } else {
            memport::feed_at(t, {b});
        }
        checkSum_ = static_cast<uint8_t>(checkSum_ + b);
    }
    lineFreeUs_ = t;
}

void MemoryInstrument::onWrite(const uint8_t* data, size_t n) {
    const int64_t c = charUs();
    int64_t t = memport::now_us();
    if (t < hostLineUs_) t = hostLineUs_;
    std::vector<int64_t> arrival(n);
    for (size_t i = 0; i < n; ++i) arrival[i] = t + static_cast<int64_t>(i + 1) * c;
    hostLineUs_ = n > 0 ? arrival[n - 1] : t;
    // A packet is known by coming as one write of three bytes, the third being the sum of the
    // first two modulo 256, such as 139, 0, 139. It takes effect when its last byte lands. Other
    // writes are taken byte by byte.
    if (n == 3 && static_cast<uint8_t>(data[0] + data[1]) == data[2]) {
        onPacket(data[0], data[1], arrival[2]);
        return;
    }
    for (size_t i = 0; i < n; ++i) onByte(data[i], arrival[i]);
}

void MemoryInstrument::onByte(uint8_t b, int64_t arrivalUs) {
    switch (proto_) {
        case Proto::kBaudCode:
            speedCode_ = b;
            checkSum_ = 0;  // the check byte's window opens with the speed code
            reply({b}, arrivalUs);
            proto_ = Proto::kSpeedAccepted;
            return;
        case Proto::kSpeedAccepted:
            if (b == 0) {
                proto_ = Proto::kModeLoad;
                registerPackets_ = 0;
                return;
            }
            break;
        default:
            break;
    }
    // A byte that does not carry the sign-on forward drops it and is read afresh, so a 136 in
    // place of the expected 0 begins the sign-on again.
    proto_ = Proto::kIdle;
    if (b == 0) {
        reply({3}, arrivalUs);
    } else if (b == 136) {
        proto_ = Proto::kBaudCode;
    } else {
        reply({b}, arrivalUs);  // the echo test and the fence
    }
}

void MemoryInstrument::onPacket(uint8_t a, uint8_t b, int64_t arrivalUs) {
    // While registers load, packets are told apart by their place, not by their first byte. A
    // sign-on load takes four and goes on to the interval, a reload takes two and returns to idle;
    // both answer with three registers.
    if (proto_ == Proto::kModeLoad || proto_ == Proto::kReload) {
        const int k = registerPackets_++;
        if (k == 0) {
            modeHi_ = a;
            modeMid_ = b;
        } else if (k == 1) {
            convCycles_ = a;
            rateReload_ = b;
        }
        if ((proto_ == Proto::kReload && k == 1) || (proto_ == Proto::kModeLoad && k == 3)) {
            reply({modeHi_, modeMid_, convCycles_}, arrivalUs);
            proto_ = proto_ == Proto::kModeLoad ? Proto::kIntervalLoad : Proto::kIdle;
            registerPackets_ = 0;
        }
        return;
    }
    if (proto_ == Proto::kIntervalLoad) {
        const int k = registerPackets_++;
        // The interval comes low byte first: 479 is 0xDF and 0x01 here, then 0x00 in the next
        // packet. The fifth packet ends the load, without an answer.
        if (k == 0) intervalTicks_ = (intervalTicks_ & 0xFF0000u) | a | (uint32_t{b} << 8);
        if (k == 1) intervalTicks_ = (intervalTicks_ & 0x00FFFFu) | (uint32_t{a} << 16);
        if (k == 4) proto_ = Proto::kIdle;
        return;
    }
    proto_ = Proto::kIdle;
    switch (a) {
        case 1:
            channel_ = b >> 4;
            break;
        case 128:
            reply({128, static_cast<uint8_t>(kDigitalInput)}, arrivalUs);
            break;
        case 142:
            reply({142, static_cast<uint8_t>(kDigitalInput),
                   static_cast<uint8_t>(142 + kDigitalInput)},
                  arrivalUs);
            break;
        case 129: {
            // With 2 cycles and a reload of 96 this is 2 * 160 / 19200 s, or 16667 us, counted
            // from the packet's arrival.
            const int64_t conversionUs =
                std::llround(double(convCycles_) * double(256 - rateReload_) / 19200.0 * 1e6);
            std::vector<uint8_t> bytes{129};
            for (uint8_t x : countBytes(countOf(channel_))) bytes.push_back(x);
            reply(bytes, arrivalUs + conversionUs);
            break;
        }
        case 132:
            reply({132}, arrivalUs);
            proto_ = Proto::kReload;
            registerPackets_ = 0;
            break;
        case 134:
            reply({134, kVersion}, arrivalUs);
            break;
        case 135: {
            // The check byte takes in the 135 sent ahead of it: a sum of 200 gives 335, which is
            // 79 modulo 256. The sum is cleared after the reply because reply() adds both bytes to
            // it.
            const uint8_t check = static_cast<uint8_t>(checkSum_ + 135);
            reply({135, check}, arrivalUs);
            checkSum_ = 0;
            break;
        }
        case 138:
            stopScan(arrivalUs);
            reply({138}, arrivalUs);
            break;
        default:
            if (isScanToken(a)) {
                reply({a}, arrivalUs);
                startScan(a, arrivalUs);
            }
            break;
    }
}

void MemoryInstrument::startScan(uint8_t token, int64_t atUs) {
    scanning_ = true;
    ++scanGeneration_;
    records_.clear();
    strays_.clear();
    scanWords_ = opt_.wordSize + ((token == 140 || token == 141) ? 1 : 0);
    const int code = speedCode_ >= 0 && speedCode_ <= 5 ? speedCode_ : 0;
    // Each step of the speed code halves the tick rate. At code 0 an interval of 479 is 480 ticks,
    // or 100000 us; a clock 5000 ppm fast makes that 99500 us.
    const double tickRate = 4800.0 / double(1 << code);
    intervalUs_ = double(intervalTicks_ + 1) / tickRate * 1e6 * (1.0 - opt_.clockPpm * 1e-6);
    scanStartUs_ = atUs;
    scanEndUs_ = atUs + opt_.scanHorizonUs;
    nextRecord_ = 0;
    scheduleNextRecord();
    if (opt_.straysPerSecond > 0) scheduleStray(atUs + nextStrayGapUs(), true);
    for (const auto& [record, afterUs] : opt_.straysAfterRecordsUs) {
        scheduleStray(recordDueUs(record) + afterUs, false);
    }
}

int64_t MemoryInstrument::recordDueUs(uint64_t k) const {
    // Counted from the scan's start, so rounding does not add up from record to record; record 0
    // is due one full interval after the start.
    return scanStartUs_ + std::llround(double(k + 1) * intervalUs_);
}

void MemoryInstrument::sendRecord() {
    const uint32_t mask = opt_.wordSize == 2 ? 0xFFFFu : 0xFFFFFFu;
    const uint64_t k = nextRecord_++;
    const uint32_t count = (opt_.recordBase + uint32_t(k) * opt_.recordStep) & mask;
    std::vector<uint8_t> bytes = countBytes(count);
    if (scanWords_ > opt_.wordSize) bytes.push_back(static_cast<uint8_t>(k));
    const auto garbled = opt_.garbledRecordBytes.find(k);
    const auto lost = opt_.lostRecordBytes.find(k);
    const auto delayed = opt_.delayedRecordsUs.find(k);
    const int64_t delayUs = delayed != opt_.delayedRecordsUs.end() ? delayed->second : 0;
    const auto stalled = opt_.stalledRecordsUs.find(k);
    reply(bytes, recordDueUs(k) + delayUs,
          garbled != opt_.garbledRecordBytes.end() ? garbled->second : -1,
          lost != opt_.lostRecordBytes.end() ? lost->second : -1,
          stalled != opt_.stalledRecordsUs.end() ? &stalled->second : nullptr);
    // Pushed once per record in order, so the index is the record's number, as recordIndex()
    // needs. After reply(), lineFreeUs_ is the end of this record's last byte.
    records_.push_back({lineFreeUs_, count});
}

void MemoryInstrument::scheduleNextRecord() {
    const uint64_t generation = scanGeneration_;
    const int64_t due = recordDueUs(nextRecord_);
    if (due > scanEndUs_) return;
    memport::at_time(due, [this, generation](int64_t) {
        if (!scanning_ || generation != scanGeneration_) return;
        sendRecord();
        scheduleNextRecord();
    });
}

void MemoryInstrument::scheduleStray(int64_t dueUs, bool again) {
    if (dueUs > scanEndUs_) return;
    const uint64_t generation = scanGeneration_;
    memport::at_time(dueUs, [this, generation, again](int64_t atUs) {
        if (!scanning_ || generation != scanGeneration_) return;
        const uint8_t sumBefore = checkSum_;
        reply({static_cast<uint8_t>(rng_())}, atUs);
        checkSum_ = sumBefore;  // noise is no byte the instrument sent
        strays_.push_back(lineFreeUs_);
        if (again) scheduleStray(atUs + nextStrayGapUs(), true);
    });
}

int64_t MemoryInstrument::nextStrayGapUs() {
    std::exponential_distribution<double> gap(opt_.straysPerSecond);
    const int64_t us = std::llround(gap(rng_) * 1e6);
    return us > 0 ? us : 1;
}

// Records that fell due before the stop arrived are on the line ahead of
// its echo.
void MemoryInstrument::stopScan(int64_t atUs) {
    if (!scanning_) return;
    // The stop's arrival is reckoned ahead of the present, so records due by then may still be
    // waiting on their timers.
    while (recordDueUs(nextRecord_) <= atUs && recordDueUs(nextRecord_) <= scanEndUs_) {
        sendRecord();
    }
    scanning_ = false;
}

}  // namespace q417test
