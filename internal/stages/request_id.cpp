#include "internal/stages/request_id.hpp"

#include <sodium/utils.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <system_error>

#include "internal/text/decimal.hpp"

namespace stages {

static_assert(kMaxGeneratedID <= web::RequestScope::kMaxGeneratedID);

namespace {

// Used when the host name cannot be read or is empty.
constexpr std::string_view kFallbackHost = "localhost";

// Shared by every request task; the value after the increment is used, so the
// first identifier carries 1.
std::atomic<std::uint64_t> request_counter{0};

void RandomBytes(unsigned char* out, std::size_t n) {
  while (n > 0) {
    ssize_t got = ::getrandom(out, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    out += got;
    n -= static_cast<std::size_t>(got);
  }
}

std::string MakePrefix() {
  char host[HOST_NAME_MAX + 1] = {};
  std::string prefix;
  if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') {
    prefix = host;
  } else {
    prefix = kFallbackHost;
  }
  prefix += '/';

  // Standard Base64 of 12 random bytes is 16 characters; drawing again until
  // ten remain without '+' and '/' rarely takes more than one round.
  std::string chars;
  while (chars.size() < 10) {
    unsigned char bytes[12];
    RandomBytes(bytes, sizeof bytes);
    constexpr int kVariant = sodium_base64_VARIANT_ORIGINAL;
    char encoded[sodium_base64_ENCODED_LEN(sizeof bytes, kVariant)];
    sodium_bin2base64(encoded, sizeof encoded, bytes, sizeof bytes, kVariant);
    chars.clear();
    for (const char* c = encoded; *c != '\0'; ++c) {
      if (*c != '+' && *c != '/') chars += *c;
    }
  }
  prefix.append(chars, 0, 10);
  return prefix;
}

}  // namespace

std::string_view RequestIDPrefix() {
  static const std::string kPrefix = MakePrefix();
  return kPrefix;
}

std::size_t FormatRequestID(std::string_view prefix, std::uint64_t n, char* out) {
  std::memcpy(out, prefix.data(), prefix.size());
  std::size_t len = prefix.size();
  out[len++] = '-';
  return static_cast<std::size_t>(text::WriteDecimal(out + len, n, 6) - out);
}

std::size_t NextRequestID(char* out) {
  std::uint64_t n = request_counter.fetch_add(1, std::memory_order_relaxed) + 1;
  return FormatRequestID(RequestIDPrefix(), n, out);
}

web::Handler assignRequestID(web::Handler next) {
  RequestIDPrefix();
  return [next = std::move(next)](web::ResponseWriter& w, const web::Request& r) {
    web::RequestScope& scope = r.Scope();
    scope.request_id = r.Header("X-Request-Id");
    if (scope.request_id.empty()) {
      scope.request_id = std::string_view(scope.generated_id, NextRequestID(scope.generated_id));
    }
    next(w, r);
  };
}

}  // namespace stages
