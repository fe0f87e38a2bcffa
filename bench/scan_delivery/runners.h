// How scan_delivery_bench runs its rows: on the memory backend's virtual
// clock, or the built library against the virtual instrument on a pty; and
// rows in child processes of their own, some at once.
#pragma once

#include <vector>

#include "rows.h"

namespace scan_delivery {

Outcome runMemoryRow(const Row& row, const Options& o);
Outcome runPtyRow(const Row& row, const Options& o);
// Every row in a child process (this program again, with --row), o.jobs at
// once; a row whose child printed no outcome did not run.
std::vector<Outcome> runInChildren(const Options& o, const std::vector<Row>& rows);

}  // namespace scan_delivery
