#include "internal/web/http1/target.hpp"

#include <gtest/gtest.h>

#include "internal/web/http1/host.hpp"

namespace {

TEST(RequestTarget, ChoosesTheRoutingPath) {
  struct Case {
    const char* method;
    const char* target;
    const char* path;  // nullptr: refused
    const char* host;
  } cases[] = {
      {"GET", "/v1/health", "/v1/health", ""},
      {"GET", "/v1/health?x=1&y", "/v1/health", ""},
      {"GET", "/v1/health?", "/v1/health", ""},
      {"GET", "/a%20b", "/a b", ""},                // standard escape: decoded
      {"GET", "/v1/%68ealth", "/v1/%68ealth", ""},  // needless escape: kept as sent
      {"GET", "/a%2Fb", "/a%2Fb", ""},              // an escaped slash never becomes a separator
      {"GET", "/a%2fb", "/a%2fb", ""},
      {"GET", "/%E2%82%AC", "/\xE2\x82\xAC", ""},
      {"GET", "/caf\xC3\xA9", "/caf\xC3\xA9", ""},  // raw bytes: no escapes to weigh
      {"GET", "//v1/health", "//v1/health", ""},
      {"GET", "/bad%zz", nullptr, ""},
      {"GET", "/bad%4", nullptr, ""},
      {"GET", "/bad%", nullptr, ""},
      {"GET", "http://example.com/v1/health?q", "/v1/health", "example.com"},
      {"GET", "http://user@example.com:8080", "/", "example.com:8080"},
      {"GET", "https://h?x", "/", "h"},
      {"GET", "http://[::1]:8080/v1/health", "/v1/health", "[::1]:8080"},
      // An "http" or "https" URI names a host: without one it is invalid,
      // and the Host field does not stand in for it.
      {"GET", "http:///v1/health", nullptr, ""},
      {"GET", "http://@/v1/health", nullptr, ""},
      {"GET", "http://:80/v1/health", nullptr, ""},
      {"GET", "http://user@:80/v1/health", nullptr, ""},
      {"GET", "HTTPS://?x", nullptr, ""},
      {"GET", "https://", nullptr, ""},
      {"CONNECT", "example.com:443", "/", "example.com:443"},
      {"GET", "example.com:443", nullptr, ""},
      {"GET", "v1/health", nullptr, ""},
      {"OPTIONS", "*", "*", ""},
      {"GET", "", nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto parsed = web::http1::ParseRequestTarget(c.method, c.target);
    if (c.path == nullptr) {
      EXPECT_FALSE(parsed.has_value());
      continue;
    }
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->path, c.path);
    EXPECT_EQ(parsed->host, c.host);
  }
}

TEST(RequestTarget, EscapesPathsTheStandardWay) {
  EXPECT_EQ(web::http1::EscapePath("/a b/c?d%e"), "/a%20b/c%3Fd%25e");
  EXPECT_EQ(web::http1::EscapePath("/$&+,:;=@-._~"), "/$&+,:;=@-._~");
  EXPECT_EQ(web::http1::EscapePath("/\xE2\x82\xAC"), "/%E2%82%AC");
}

// The host grammar itself, beside the served cases in connection_test: the
// forms a general URL grammar takes that a Host value must not be.
TEST(Host, FollowsTheURIHostGrammar) {
  struct Case {
    const char* host;
    bool valid;
  } cases[] = {
      {"example.com", true},   {"t:", true},  // an empty port is allowed
      {"t:99999999999", true}, {":80", true},
      {"a%41b", true},         {"!$&'()*+,;=-._~", true},
      {"1.2.3.4~", true},  // a name, though it starts as an IPv4 address does
      {"1.2.3.4%41:80", true}, {"[::ffff:1.2.3.4]:80", true},
      {"[V1.x]", false},                        // a future IP literal
      {"[v7.a:b]:80", false},  {"u@t", false},  // user information
      {"@t", false},           {"[fe80::1%25eth0]", false},
      {"[1.2.3.4]", false},    {"[::1]x", false},
      {"t:8a", false},         {"t:1:2", false},
      {"a%4", false},          {"a%", false},
      {"t/p", false},          {"t?q", false},
      {"\xc3\xa9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(web::http1::IsValidHost(c.host), c.valid);
  }
}

}  // namespace
