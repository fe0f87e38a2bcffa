// The scan command: the start, the records to the output (and the broker)
// as they arrive, each with its index and time, the progress line, the
// drain after a stop request, the stop, and what ended the scan.
#pragma once

#include "cli_options.h"
#include "cli_run.h"

namespace q417cli {

Result run_scan(Run& run, const ScanRequest& request);

}  // namespace q417cli
