#pragma once

#include <cstddef>
#include <cstdint>

namespace task {

// Tasks each loop may hold when nothing tighter bounds them: a loop past
// that many waiting requests is overloaded, and a refusal (503) serves its
// clients better than queueing more.
inline constexpr std::size_t kTasksPerLoop = 4096;

// What bounds the task stacks a process can map.
struct StackLimits {
  std::size_t max_map_count = 65530;     // vm.max_map_count: mappings per process
  std::size_t address_space = SIZE_MAX;  // RLIMIT_AS (soft); SIZE_MAX when unlimited
  std::size_t address_space_used = 0;    // mapped already (VmSize)

  static StackLimits OfThisProcess();
};

// The tasks each of `loops` loops may hold at once, each stack mapping
// stack_bytes (its guard page included) in two mappings: kTasksPerLoop, or
// fewer so that all the loops' stacks together take at most half the
// mappings the process may have (the rest serve the heap, libraries, threads
// and the database client) and half the address space it has left. At
// least one.
std::size_t TasksPerLoop(const StackLimits& limits, unsigned loops, std::size_t stack_bytes);

}  // namespace task
