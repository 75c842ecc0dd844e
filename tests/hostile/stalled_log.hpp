#pragma once

#include "tests/hostile/report.hpp"

namespace hostile {

// The request log's reader stops (a container's log driver that stalls):
// the api's standard output is a pipe that this tool stops reading while
// clients keep sending health requests. The api must answer until its
// bounded log queue is full, then hold its requests with its memory
// bounded, while its event loops go on: the drain started by SIGTERM closes
// an idle kept-alive connection at once. Once the reader reads again,
// every answered request has its line, whole and once, and the process
// ends by the signal.
struct StalledLogOptions {
  int seconds = 10;  // how long the reader stays stopped
  int clients = 8;   // connections sending requests one after another
};

// Starts its own service, with standard output to the pipe.
void RunStalledLog(const StalledLogOptions& options, Report& report);

}  // namespace hostile
