/*
 * Counts answered requests in atomic counters and turns them into metric families when scraped.
 * Observe picks a series through Find, then adds to one status class, one duration bucket and the
 * sum of nanoseconds. Collect reads the same counters without a lock, so it may run while requests
 * are being counted. The series lists themselves are not guarded: SetRoutes and SetFigures must be
 * done before the first Observe or Collect.
 */
#include "internal/metrics/http_metrics.hpp"

#include <limits>

#include "internal/metrics/family.hpp"

namespace metrics {

namespace {

// "other" must stay last: Find ends there without comparing when no earlier name matches.
constexpr std::array<std::string_view, 10> kUnmatchedMethods = {
    "CONNECT", "DELETE", "GET", "HEAD", "OPTIONS", "PATCH", "POST", "PUT", "TRACE", "other"};
constexpr std::array<std::string_view, 5> kClasses = {"1xx", "2xx", "3xx", "4xx", "5xx"};
constexpr std::size_t kBuckets = 14;
// Upper bounds in seconds, which must ascend, since Observe stops at the first one that is not
// below the duration.
constexpr std::array<double, kBuckets> kBounds = {
    0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 1, 5, 60};

constexpr std::array<std::int64_t, kBuckets> BoundsInNanoseconds() {
  std::array<std::int64_t, kBuckets> out{};
  // Integer bounds spare Observe any floating-point work; the bound of 1 second becomes
  // 1000000000.
  for (std::size_t i = 0; i < kBuckets; ++i) out[i] = static_cast<std::int64_t>(kBounds[i] * 1e9);
  return out;
}
constexpr std::array<std::int64_t, kBuckets> kBoundsNs = BoundsInNanoseconds();

// Relaxed order is enough because each counter stands alone and guards no other data; a scrape may
// see a request in its class but not yet in its bucket.
constexpr auto kRelaxed = std::memory_order_relaxed;

prometheus::ClientMetric::Label Label(std::string name, std::string value) {
  return {std::move(name), std::move(value)};
}

}  // namespace

// One method and route: counts by status class and the duration histogram
// (per bucket, not yet cumulative).
struct HttpMetrics::Series {
  std::string method;
  std::string route;
  // Matched routes always show; the unmatched only once they count.
  bool always_shown = true;
  std::array<std::atomic<std::uint64_t>, kClasses.size()> by_class{};
  std::array<std::atomic<std::uint64_t>, kBuckets + 1> buckets{};  // the last: past every bound
  std::atomic<std::uint64_t> sum_ns{0};
};

HttpMetrics::HttpMetrics() {
  for (auto method : kUnmatchedMethods) {
    auto series = std::make_unique<Series>();
    series->method = method;
    series->route = "unmatched";
    series->always_shown = false;
    unmatched_.push_back(std::move(series));
  }
}

HttpMetrics::~HttpMetrics() = default;

// The position in the list becomes the key: Find indexes routes_ by route->index, so the routes
// must come in index order.
void HttpMetrics::SetRoutes(const std::vector<const web::RouteInfo*>& routes) {
  routes_.clear();
  for (const web::RouteInfo* route : routes) {
    auto series = std::make_unique<Series>();
    series->method = route->method;
    series->route = route->pattern;
    routes_.push_back(std::move(series));
  }
}

void HttpMetrics::SetFigures(std::function<web::ServerFigures()> figures) {
  figures_ = std::move(figures);
}

HttpMetrics::Series& HttpMetrics::Find(const web::RouteInfo* route, std::string_view method) const {
  // An index past the list, as when SetRoutes was not called, is counted as unmatched instead of
  // reading out of bounds.
  if (route != nullptr && route->index < routes_.size()) return *routes_[route->index];
  // The comparison is exact, so "get" in lower case runs on to index 9, "other".
  std::size_t i = 0;
  while (i + 1 < kUnmatchedMethods.size() && kUnmatchedMethods[i] != method) ++i;
  return *unmatched_[i];
}

void HttpMetrics::Observe(const web::RouteInfo* route, std::string_view method, int status,
                          std::chrono::nanoseconds took) {
  Series& series = Find(route, method);
  // 404 gives 4 - 1 = 3, the "4xx" slot. Statuses below 100 are clamped into "1xx" and those from
  // 600 into "5xx", which keeps the index in range.
  int cls = status / 100 - 1;
  if (cls < 0) cls = 0;
  if (cls > 4) cls = 4;
  series.by_class[static_cast<std::size_t>(cls)].fetch_add(1, kRelaxed);
  // A negative duration counts as zero; cast to unsigned it would add a huge amount to the sum.
  std::int64_t ns = took.count() < 0 ? 0 : took.count();
  // A duration equal to a bound belongs to that bound's bucket. 3 ms is 3000000 ns, past 0.0025 s
  // but not 0.005 s, so it lands in bucket 5; anything over 60 s ends in bucket 14.
  std::size_t bucket = 0;
  while (bucket < kBuckets && ns > kBoundsNs[bucket]) ++bucket;
  series.buckets[bucket].fetch_add(1, kRelaxed);
  series.sum_ns.fetch_add(static_cast<std::uint64_t>(ns), kRelaxed);
}

std::vector<prometheus::MetricFamily> HttpMetrics::Collect() const {
  auto requests =
      Family("http_requests_total", "Requests answered, by method, route pattern and status class.",
             prometheus::MetricType::Counter);
  auto durations = Family("http_request_duration_seconds",
                          "Time from the end of a request's header to the end of its handler.",
                          prometheus::MetricType::Histogram);
  auto add = [&](const Series& series) {
    std::array<std::uint64_t, kBuckets + 1> counts{};
    std::uint64_t total = 0;
    // Each bucket is loaded once, so the total, the cumulative counts and sample_count agree even
    // while requests are being added.
    for (std::size_t i = 0; i < counts.size(); ++i)
      total += counts[i] = series.buckets[i].load(kRelaxed);
    if (total == 0 && !series.always_shown) return;
    for (std::size_t c = 0; c < kClasses.size(); ++c) {
      std::uint64_t n = series.by_class[c].load(kRelaxed);
      // Class 1 is "2xx": a matched route shows it even at zero, so its series exists before the
      // first request, while other classes wait for a count.
      if (n == 0 && !(series.always_shown && c == 1)) continue;
      prometheus::ClientMetric m;
      m.label = {Label("code", std::string(kClasses[c])), Label("method", series.method),
                 Label("route", series.route)};
      m.counter.value = static_cast<double>(n);
      requests.metric.push_back(std::move(m));
    }
    prometheus::ClientMetric h;
    h.label = {Label("method", series.method), Label("route", series.route)};
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < counts.size(); ++i) {
      // Prometheus buckets include all the smaller ones: counts of 2, 0, 1 are exported as 2, 2,
      // 3.
      cumulative += counts[i];
      double bound = i < kBuckets ? kBounds[i] : std::numeric_limits<double>::infinity();
      h.histogram.bucket.push_back({cumulative, bound});
    }
    h.histogram.sample_count = cumulative;
    h.histogram.sample_sum = static_cast<double>(series.sum_ns.load(kRelaxed)) / 1e9;
    durations.metric.push_back(std::move(h));
  };
  for (const auto& series : routes_) add(*series);
  for (const auto& series : unmatched_) add(*series);

  std::vector<prometheus::MetricFamily> out;
  out.push_back(std::move(requests));
  out.push_back(std::move(durations));
  if (!figures_) return out;

  // One call supplies the gauges and the refusals below, so they come from the same reading.
  web::ServerFigures now = figures_();
  auto gauge = [&](std::string name, std::string help, std::int64_t value) {
    out.push_back(OneSampleFamily(std::move(name), std::move(help), prometheus::MetricType::Gauge,
                                  static_cast<double>(value)));
  };
  gauge("http_requests_in_flight", "Requests being handled.", now.in_flight);
  gauge("http_connections_open", "Client connections open.", now.open);
  gauge("http_connections_idle", "Client connections waiting for a request.", now.idle);
  auto refused = Family("http_connections_refused_total",
                        "Requests the HTTP layer refused before any handler, by status.",
                        prometheus::MetricType::Counter);
  for (std::size_t i = 0; i < web::kRefusalStatuses.size(); ++i) {
    prometheus::ClientMetric m;
    m.label = {Label("code", std::to_string(web::kRefusalStatuses[i]))};
    // refused runs parallel to kRefusalStatuses: the same index gives the status and its count.
    m.counter.value = static_cast<double>(now.refused[i]);
    refused.metric.push_back(std::move(m));
  }
  out.push_back(std::move(refused));
  return out;
}

}  // namespace metrics
