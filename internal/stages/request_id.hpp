#pragma once

#include <cstdint>
#include <string_view>

#include "internal/web/handler.hpp"

namespace stages {

// Gives every request an identifier: the "X-Request-Id" header when it is
// non-empty, taken unchanged; otherwise "<prefix>-<counter>" with the counter
// zero-padded to six digits. The identifier goes into the request's scope
// (web::RequestScope::request_id).
web::Handler assignRequestID(web::Handler next);

// "<host name>/<ten random characters>", fixed for the life of the process.
// Computed on first use; assignRequestID uses it when it is installed, so
// the cost falls on start-up.
std::string_view RequestIDPrefix();

// The longest generated identifier: host name (at most 64 bytes), "/", ten
// characters, "-" and a 64-bit counter.
inline constexpr std::size_t kMaxGeneratedID = 64 + 1 + 10 + 1 + 20;

// Writes the next generated identifier into out (kMaxGeneratedID bytes) and
// returns its length.
std::size_t NextRequestID(char* out);

// "<prefix>-<n>", n zero-padded to six digits, into out (kMaxGeneratedID
// bytes; prefix at most kMaxGeneratedID - 21 bytes); returns the length.
std::size_t FormatRequestID(std::string_view prefix, std::uint64_t n, char* out);

}  // namespace stages
