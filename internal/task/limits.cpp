/*
 * Works out how many task stacks a loop may hold from what the system allows the process.
 * OfThisProcess gathers the limits; TasksPerLoop is plain arithmetic on them.
 */
#include "internal/task/limits.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace task {

StackLimits StackLimits::OfThisProcess() {
  // A limit that cannot be read keeps its default from StackLimits.
  StackLimits limits;
  if (std::FILE* f = std::fopen("/proc/sys/vm/max_map_count", "r")) {
    unsigned long count = 0;
    if (std::fscanf(f, "%lu", &count) == 1 && count > 0) limits.max_map_count = count;
    std::fclose(f);
  }
  rlimit as{};
  if (::getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY) {
    limits.address_space = as.rlim_cur;
  }
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    unsigned long pages = 0;
    if (std::fscanf(f, "%lu", &pages) == 1) {
      limits.address_space_used = pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    }
    std::fclose(f);
  }
  return limits;
}

std::size_t TasksPerLoop(const StackLimits& limits, unsigned loops, std::size_t stack_bytes) {
  std::size_t n = std::max(loops, 1u);
  std::size_t per_loop = kTasksPerLoop;
  // Half the mappings, two to a stack, split over the loops: with 4 loops, 65530 / 2 / 2 / 4 =
  // 4095, just under kTasksPerLoop.
  per_loop = std::min(per_loop, limits.max_map_count / 2 / 2 / n);
  if (limits.address_space != SIZE_MAX) {
    // Use above the limit counts as nothing left, where the unsigned subtraction would wrap to a
    // huge value.
    std::size_t left = limits.address_space > limits.address_space_used
                           ? limits.address_space - limits.address_space_used
                           : 0;
    per_loop = std::min(per_loop, left / 2 / std::max<std::size_t>(stack_bytes, 1) / n);
  }
  return std::max<std::size_t>(per_loop, 1);
}

}  // namespace task
