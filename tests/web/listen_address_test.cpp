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
    if (c.host == nullptr) {
      EXPECT_TRUE(std::holds_alternative<errors::Error>(parsed));
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<web::net::ListenAddress>(parsed));
    EXPECT_EQ(std::get<web::net::ListenAddress>(parsed).host, c.host);
    EXPECT_EQ(std::get<web::net::ListenAddress>(parsed).port, c.port);
  }
}

}  // namespace
