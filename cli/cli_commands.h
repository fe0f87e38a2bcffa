// q417cli's commands, each on the instrument signed on to: read, chan,
// scanchan, scan (cli_scan.h), info, cal, digout, digin, dac, version,
// checksum and echo.
#pragma once

#include "cli_options.h"
#include "cli_run.h"

namespace q417cli {

Result run_command(Run& run, const Command& cmd);

}  // namespace q417cli
