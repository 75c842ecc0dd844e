#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace web {

// The statuses the HTTP layer refuses requests with, before any handler.
inline constexpr std::array<int, 7> kRefusalStatuses = {400, 413, 417, 431, 501, 503, 505};

// A server's connections and requests at one moment.
struct ServerFigures {
  std::int64_t open = 0;       // client connections
  std::int64_t idle = 0;       // of which waiting for a request
  std::int64_t in_flight = 0;  // requests being handled
  // Requests refused by the HTTP layer, by kRefusalStatuses' order.
  std::array<std::int64_t, kRefusalStatuses.size()> refused{};
};

// One worker's share of them. Written only by the worker's thread, as a load
// and a store rather than a locked add, and read by any thread.
struct WorkerFigures {
  std::atomic<std::int64_t> open{0};
  std::atomic<std::int64_t> idle{0};
  std::atomic<std::int64_t> in_flight{0};
  std::array<std::atomic<std::int64_t>, kRefusalStatuses.size()> refused{};

  static void Add(std::atomic<std::int64_t>& figure, std::int64_t delta) {
    figure.store(figure.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
  }
  void AddTo(ServerFigures& total) const {
    total.open += open.load(std::memory_order_relaxed);
    total.idle += idle.load(std::memory_order_relaxed);
    total.in_flight += in_flight.load(std::memory_order_relaxed);
    for (std::size_t i = 0; i < refused.size(); ++i)
      total.refused[i] += refused[i].load(std::memory_order_relaxed);
  }
};

}  // namespace web
