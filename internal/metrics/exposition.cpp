/*
 * Gathers the families of its sources anew for each scrape and serializes them as Prometheus text.
 */
#include "internal/metrics/exposition.hpp"

#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include <sstream>

#include "internal/web/router.hpp"

namespace metrics {

std::string Render(const std::vector<std::shared_ptr<prometheus::Collectable>>& sources) {
  std::vector<prometheus::MetricFamily> families;
  for (const auto& source : sources) {
    auto more = source->Collect();
    // Collect returns its families by value, so they are moved, not copied with their samples and
    // labels.
    families.insert(families.end(), std::make_move_iterator(more.begin()),
                    std::make_move_iterator(more.end()));
  }
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, families);
  return out.str();
}

web::Handler Endpoint(std::vector<std::shared_ptr<prometheus::Collectable>> sources) {
  // The handler holds its own shared pointers, which keep the collectables alive for as long as it
  // exists.
  return [sources = std::move(sources)](web::ResponseWriter& w, const web::Request& r) {
    if (r.Method() != "GET" || r.Path() != "/metrics") return web::NotFound(w, r);
    w.Header().Set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
    w.Write(Render(sources));
  };
}

}  // namespace metrics
