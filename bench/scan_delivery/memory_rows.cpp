// A row on the memory backend: the library's protocol units over the memory
// port on its virtual clock (q417test::run_scan), so that an hour a row
// takes well under a second.
#include "runners.h"
#include "scan_session.h"

namespace scan_delivery {

Outcome runMemoryRow(const Row& row, const Options& o) {
    q417test::ScanCase c;
    c.delivery = row.delivery;
    c.intervalS = row.intervalS;
    c.host = row.host == HostKind::kBlocking ? q417test::Host::blocking()
                                             : q417test::Host::polling(kPollPeriodMs);
    c.seconds = o.seconds;
    c.straysPerSecond = row.noisy ? o.strays : 0.0;
    c.clockPpm = row.clockPpm;
    c.startNow = row.startNow;
    c.seed = o.seed;
    const q417test::ScanOutcome s = q417test::run_scan(c);
    Outcome out;
    out.ran = true;
    out.signedOn = s.signedOn;
    out.startStatus = s.startStatus;
    out.stopStatus = s.stopStatus;
    out.takeScore(s);
    out.strays = static_cast<int64_t>(s.strays);
    out.failures = static_cast<int64_t>(s.failures);
    out.lostReported = s.lostReported;
    return out;
}

}  // namespace scan_delivery
