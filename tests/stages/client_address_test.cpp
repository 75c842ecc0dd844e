/*
 * Checks which address a handler sees as the client's, given the request headers and the peer that
 * sent them. The parameterised cases send one request from a fixed peer through
 * resolveClientAddress and compare what the inner handler reads. The later tests parse proxy
 * lists, wrap a handler with one, and question the parsed ranges directly through Contains. An
 * accepted header replaces the peer's whole host:port text, so a refused one shows as the peer
 * unchanged, port included.
 */
#include "internal/stages/client_address.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include "tests/stages/chain.hpp"

namespace {

using namespace testkit;

struct AddressCase {
  const char* name;
  Fields fields;
  const char* want;
};

void PrintTo(const AddressCase& c, std::ostream* os) {
  *os << c.name;
}

class ClientAddressTest : public ::testing::TestWithParam<AddressCase> {};

TEST_P(ClientAddressTest, RemoteAddress) {
  const AddressCase& c = GetParam();
  std::string seen;
  auto handler = stages::resolveClientAddress(
      [&](web::ResponseWriter&, const web::Request& r) { seen = r.RemoteAddr(); });
  TestRequest req("GET", "/", c.fields);
  FakeWriter w;
  // The peer has to stay the same text as kConn below, which is what the cases with a refused
  // header expect back.
  handler(w, web::Request(req.data, "10.0.0.1:5555"));
  EXPECT_EQ(seen, c.want);
}

constexpr const char* kConn = "10.0.0.1:5555";

INSTANTIATE_TEST_SUITE_P(
    Headers, ClientAddressTest,
    ::testing::Values(
        AddressCase{"None", {}, kConn},
        AddressCase{"TrueClientIP", {{"True-Client-IP", "1.2.3.4"}}, "1.2.3.4"},
        AddressCase{"RealIPv6", {{"X-Real-IP", "2001:db8::1"}}, "2001:db8::1"},
        AddressCase{"MappedV4KeptAsWritten", {{"x-real-ip", "::ffff:1.2.3.4"}}, "::ffff:1.2.3.4"},
        AddressCase{"ForwardedFirstOfTwo", {{"X-Forwarded-For", "1.2.3.4, 5.6.7.8"}}, "1.2.3.4"},
        AddressCase{"ForwardedSingle", {{"X-Forwarded-For", "5.6.7.8"}}, "5.6.7.8"},
        AddressCase{"ForwardedSpaceBeforeComma", {{"X-Forwarded-For", "1.2.3.4 ,5.6.7.8"}}, kConn},
        AddressCase{"ForwardedEmptyFirst", {{"X-Forwarded-For", ",5.6.7.8"}}, kConn},
        AddressCase{"TrueClientIPFirst",
                    {{"X-Forwarded-For", "5.6.7.8"},
                     {"X-Real-IP", "9.9.9.9"},
                     {"True-Client-IP", "1.2.3.4"}},
                    "1.2.3.4"},
        AddressCase{"InvalidHidesValid",
                    {{"True-Client-IP", "not-an-ip"}, {"X-Real-IP", "1.2.3.4"}},
                    kConn},
        AddressCase{
            "EmptyDoesNotHide", {{"True-Client-IP", ""}, {"X-Real-IP", "1.2.3.4"}}, "1.2.3.4"},
        AddressCase{"WithPort", {{"X-Real-IP", "1.2.3.4:80"}}, kConn},
        AddressCase{"BracketedV6", {{"X-Real-IP", "[::1]"}}, kConn},
        AddressCase{"ZoneRefused", {{"X-Real-IP", "fe80::1%eth0"}}, kConn},
        AddressCase{"ShortV4", {{"X-Real-IP", "1.2.3"}}, kConn},
        AddressCase{"V4OutOfRange", {{"X-Real-IP", "1.2.3.256"}}, kConn},
        AddressCase{"TrailingSpace", {{"X-Real-IP", "1.2.3.4 "}}, kConn},
        AddressCase{"EmbeddedNul", {{"X-Real-IP", std::string_view("1.2.3.4\0x", 9)}}, kConn}),
    [](const auto& info) { return info.param.name; });

TEST(ClientAddress, HeadersFromAnUntrustedPeerAreIgnored) {
  struct Case {
    const char* trusted;
    const char* peer;
    const char* want;
  } cases[] = {
      {"", "10.0.0.1:5555", "10.0.0.1:5555"},
      {"203.0.113.0/24", "203.0.113.9:1", "1.2.3.4"},
      {"203.0.113.0/24", "203.0.114.9:1", "203.0.114.9:1"},
      {"*", "198.51.100.7:1", "1.2.3.4"},
      {"2001:db8::/32", "[2001:db8::5]:80", "1.2.3.4"},
      {"2001:db8::/32", "[2001:db9::5]:80", "[2001:db9::5]:80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.trusted) + " " + c.peer);
    auto trusted = stages::TrustedProxies::Parse(c.trusted);
    // Has to stop the test on failure, since *trusted below needs a parsed list.
    ASSERT_TRUE(trusted) << trusted.error().Message();
    std::string seen;
    auto handler = stages::resolveClientAddressFrom(*trusted)(
        [&](web::ResponseWriter&, const web::Request& r) { seen = r.RemoteAddr(); });
    TestRequest req("GET", "/", {{"X-Forwarded-For", "1.2.3.4"}});
    FakeWriter w;
    handler(w, web::Request(req.data, c.peer));
    EXPECT_EQ(seen, c.want);
  }
}

TEST(TrustedProxies, DefaultIsLoopbackAndPrivateRanges) {
  auto trusted = stages::TrustedProxies::Default();
  for (const char* peer : {"127.0.0.1:1", "10.1.2.3:1", "172.16.0.1:1", "172.31.255.255:1",
                           "192.168.1.1:1", "[::1]:1", "[fd00::1]:1", "127.0.0.1"}) {
    EXPECT_TRUE(trusted.Contains(peer)) << peer;
  }
  // Text that is no address simply matches nothing.
  for (const char* peer : {"172.32.0.1:1", "8.8.8.8:53", "[2001:db8::1]:1", "", "garbage"}) {
    EXPECT_FALSE(trusted.Contains(peer)) << peer;
  }
}

// Ranges match on their prefix alone, whatever the bits after it; IPv4
// ranges also take IPv4 peers written in the mapped IPv6 form.
TEST(TrustedProxies, MatchesOnThePrefix) {
  auto parsed = stages::TrustedProxies::Parse("10.1.2.3/8, 2001:db8::1/32, 192.0.2.7");
  ASSERT_TRUE(parsed) << parsed.error().Message();
  const auto& trusted = *parsed;
  for (const char* peer :
       {"10.200.0.1:1", "[2001:db8:ffff::]:1", "192.0.2.7:1", "[::ffff:10.0.0.1]:1"}) {
    EXPECT_TRUE(trusted.Contains(peer)) << peer;
  }
  for (const char* peer : {"11.0.0.1:1", "[2001:db9::]:1", "192.0.2.8:1", "[::a00:1]:1"}) {
    EXPECT_FALSE(trusted.Contains(peer)) << peer;
  }
  // A peer's zone is its own interface, not part of the address compared.
  EXPECT_TRUE(stages::TrustedProxies::Parse("fe80::/10")->Contains("[fe80::1%eth0]:1"));
}

// The error names the entry at fault, trimmed, so the operator can find it
// in a long list.
TEST(TrustedProxies, RefusesMalformedListsNamingTheEntry) {
  struct Case {
    const char* list;
    // The part of the list the message must quote. 4294967304 is 2^32 + 8, which would pass as /8
    // if the length wrapped at 32 bits; the row starting with "*" shows that entries after it are
    // still checked.
    const char* entry;
  } cases[] = {
      {"10.0.0.0/33", "10.0.0.0/33"},
      {"::/129", "::/129"},
      {"10.0.0.0/", "10.0.0.0/"},
      {"10.0.0.0/x", "10.0.0.0/x"},
      {"10.0.0.0/-1", "10.0.0.0/-1"},
      {"10.0.0.0/8/8", "10.0.0.0/8/8"},
      {"host.example", "host.example"},
      {"10.0.0.1, nonsense ,::1", "nonsense"},
      {"*, 192.0.2.1/33", "192.0.2.1/33"},
      {"10.0.0.1 10.0.0.2", "10.0.0.1 10.0.0.2"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"fe80::%1/64", "fe80::%1/64"},
      {"10.0.0.0/4294967304", "10.0.0.0/4294967304"},
  };
  for (const auto& c : cases) {
    auto trusted = stages::TrustedProxies::Parse(c.list);
    ASSERT_FALSE(trusted) << c.list;
    EXPECT_EQ(trusted.error().Message(),
              std::string("invalid address or range \"") + c.entry + "\"")
        << c.list;
    EXPECT_EQ(trusted.error().Code(), errors::Errc::kInvalidSetting) << c.list;
  }
  // Blanks around entries and empty entries between commas are skipped, so a lone comma is as
  // valid as an empty list.
  for (const char* list : {" 10.0.0.1 , ::1/128 ,", "", "*", ","}) {
    auto trusted = stages::TrustedProxies::Parse(list);
    EXPECT_TRUE(trusted) << list << ": " << trusted.error().Message();
  }
}

}  // namespace
