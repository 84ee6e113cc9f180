// Several boards at once: one worker process per board, each this same program run on
// its one board, sending its progress and its report to the parent as JSON lines on
// its standard output. The parent draws the table, ends a worker that stops answering,
// and gathers the reports.
#pragma once

#include <vector>

#include "cli/command_line.h"
#include "cli/console.h"
#include "cli/json.h"

namespace qvcli {

// The worker's side: the command on one board, its events and report on stdout.
int run_worker(const Options& options, int index);

// The parent's side: report["boards"] takes one report per board; the answer is the
// highest exit status of any board.
// The progress takes console's mode: a live table on a terminal, each board's lines or
// JSON objects otherwise, nothing when quiet.
int run_workers(const Options& options, const std::vector<int>& indexes, const Console& console,
                Json& report);

}  // namespace qvcli
