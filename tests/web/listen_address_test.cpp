/*
 * Checks by table how a listen address splits into host and port, with brackets taken off an IPv6
 * host and port 80 for an empty address.
 */
#include "internal/web/net/listen_address.hpp"

#include <gtest/gtest.h>

namespace {

TEST(ListenAddress, SplitsHostAndPort) {
  struct Case {
    const char* addr;
    const char* host;  // nullptr: refused
    const char* port;
  } cases[] = {
      {"", "", "80"},
      {":8080", "", "8080"},
      {"127.0.0.1:9000", "127.0.0.1", "9000"},
      {"localhost:http", "localhost", "http"},
      {"[::1]:8080", "::1", "8080"},
      {"[::1]8080", nullptr, nullptr},
      {"8080", nullptr, nullptr},
      {"::1:8080", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    auto parsed = web::net::ParseListenAddress(c.addr);
    // A refused row ends here, since the result holds no host or port to look at.
    if (c.host == nullptr) {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().Code(), errors::Errc::kListenFailed);
      continue;
    }
    ASSERT_TRUE(parsed) << parsed.error().Message();
    EXPECT_EQ(parsed->host, c.host);
    EXPECT_EQ(parsed->port, c.port);
  }
}

}  // namespace
