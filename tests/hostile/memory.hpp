#pragma once

#include "tests/hostile/report.hpp"
#include "tests/hostile/service.hpp"

namespace hostile {

// Parts of a request a client can make endless: a chunk-size line, a
// trailer line, trailer fields, and a head of a million empty fields whose
// body never comes. Each must be refused while the api's resident memory
// stays within a small bound.
//
// Then many connections at once against the request budget: holders that
// each send most of a 10 MiB body and stop, then clients that each send
// most of a 1 MiB head and stop, all kept open together while /v1/health
// is probed on fresh connections. The api's VmRSS may grow by the budget
// and 32 MiB at most; what does not fit must be refused (503 for bodies,
// 431 for heads) with a close; once they leave, VmRSS must come back to
// within 32 MiB of where it started; then uploads that fit the budget
// together are all read to their end and answered.
struct MemoryOptions {
  long megabytes = 100;         // most bytes sent in one attack
  long growth_kib = 16 * 1024;  // most growth of the api's VmRSS allowed
  long holders = 64;            // connections each holding most of a 10 MiB body
  long heads = 400;             // connections each holding most of a 1 MiB head
  long uploads = 4;             // concurrent 9 MiB uploads afterwards
  // The api's request budget: its default unless given, and then set in
  // its environment (0: no limit, and the checks on memory then fail).
  long budget_mib = 64;
};

void RunMemory(Service& service, const MemoryOptions& options, Report& report);

}  // namespace hostile
