// The Markdown tables scan_delivery_bench prints, ready for a results file.
#pragma once

#include <vector>

#include "rows.h"

namespace scan_delivery {

// Records right, invented and lost, for each line; on the noisy line also
// per stray byte, and a grid of those by model, host and interval.
void printDeliveryTables(const std::vector<Row>& rows, const std::vector<Outcome>& results,
                         double strays);
// Right readings that GetScanSlot put in another slot than their record's,
// and the records it counted lost against those really lost, for each line;
// then a grid of the wrong slots by model, host and interval, a cell giving
// them at each clock.
void printSlotTables(const std::vector<Row>& rows, const std::vector<Outcome>& results,
                     double strays);
// The latency of the records of the scan's first second against the later
// ones, for each line.
void printLatencyTables(const std::vector<Row>& rows, const std::vector<Outcome>& results,
                        double strays);
// Whatever a row did besides readings (GetOneScan failures, a stop not
// echoed), the clean line's totals, and the records the stop drained.
void printNotes(const std::vector<Row>& rows, const std::vector<Outcome>& results);

}  // namespace scan_delivery
