// Server::Listen on loopback: the addresses it takes and the errors it gives.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "internal/web/server.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/live_server.hpp"

namespace {

// The handler does nothing, as the tests using this stop at Listen and send no request.
web::Server MakeServer(const std::string& addr) {
  web::ServerOptions options;
  options.addr = addr;
  return web::Server(options, [](web::ResponseWriter&, const web::Request&) {});
}

// Whole messages are compared, so both the address and the cause must be right. 99999 is read as a
// number and found above 65535, while the twenty-digit one is looked up as a service name. The
// name under .invalid is reserved never to resolve, and the end of its message is the C library's
// text.
TEST(Listen, RefusesBadPortsAndHostsWithTheirMessage) {
  struct Case {
    const char* addr;
    const char* message;
  } cases[] = {
      {"127.0.0.1:99999", "listen tcp 127.0.0.1:99999: address 99999: invalid port"},
      {"127.0.0.1:", "listen tcp 127.0.0.1:: lookup tcp/: unknown port"},
      {"127.0.0.1:no-such-service",
       "listen tcp 127.0.0.1:no-such-service: lookup "
       "tcp/no-such-service: unknown port"},
      // Numbers as the C library would also read them are still not ports.
      {"127.0.0.1:+80", "listen tcp 127.0.0.1:+80: lookup tcp/+80: unknown port"},
      {"127.0.0.1: 80", "listen tcp 127.0.0.1: 80: lookup tcp/ 80: unknown port"},
      {"127.0.0.1:-1", "listen tcp 127.0.0.1:-1: lookup tcp/-1: unknown port"},
      {"127.0.0.1:99999999999999999999",
       "listen tcp 127.0.0.1:99999999999999999999: lookup tcp/99999999999999999999: unknown port"},
      {"nonsense", "listen tcp nonsense: address nonsense: missing port in address"},
      {"host.invalid:0",
       "listen tcp host.invalid:0: lookup host.invalid: Name or service not known"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    auto server = MakeServer(c.addr);
    EXPECT_EQ(server.Listen().Message(), c.message);
  }
}

TEST(Listen, BindsLoopbackByNumberServiceOrName) {
  for (const char* addr : {"127.0.0.1:0", "localhost:0"}) {
    SCOPED_TRACE(addr);
    auto server = MakeServer(addr);
    auto err = server.Listen();
    ASSERT_FALSE(err) << err.Message();
    // Port 0 asks the system for a free port, and Port must report the one it chose.
    EXPECT_NE(server.Port(), 0);
    // A second call keeps the socket it has.
    unsigned short port = server.Port();
    EXPECT_FALSE(server.Listen());
    EXPECT_EQ(server.Port(), port);
  }
}

TEST(Listen, AnAddressInUseFailsAtBind) {
  auto first = MakeServer("127.0.0.1:0");
  ASSERT_FALSE(first.Listen());
  // The first server stays alive to the end of the test, so its port is still taken when the
  // second one binds.
  std::string addr = "127.0.0.1:" + std::to_string(first.Port());
  auto second = MakeServer(addr);
  EXPECT_EQ(second.Listen().Message(), "listen tcp " + addr + ": bind: address already in use");
}

// Connects to the loopback address of a family and sends one request; false
// when the family is not available here.
bool Request(int family, unsigned short port) {
  int fd = ::socket(family, SOCK_STREAM, 0);
  // Large enough for either family; len then tells connect how much of it is used.
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (family == AF_INET) {
    auto& a = reinterpret_cast<sockaddr_in&>(ss);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof a;
  } else {
    auto& a = reinterpret_cast<sockaddr_in6&>(ss);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_loopback;
    len = sizeof a;
  }
  // A missing family shows either as a failed socket call or as a failed connect, and both end
  // with fd at -1.
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    ::close(fd);
    fd = -1;
  }
  testkit::Client c(fd);
  // Waiting for the close means the handler has run by the time this returns, so the caller can
  // count on its peer being recorded.
  return c.Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n") && c.WaitClosed();
}

// Every interface, both families on one socket; peers show as "ip:port" and
// "[ipv6]:port", IPv4 ones never in their mapped IPv6 form.
TEST(Listen, AllInterfacesTakeBothFamiliesAndNameThePeer) {
  // Declared before the server, together with peers, because the handler uses both on the server's
  // thread and they must outlive it.
  std::mutex mu;
  std::vector<std::string> peers;
  web::ServerOptions options;
  options.addr = ":0";
  options.threads = 1;
  testkit::LiveServer server(options, [&](web::ResponseWriter&, const web::Request& r) {
    std::lock_guard lock(mu);
    peers.emplace_back(r.RemoteAddr());
  });
  ASSERT_TRUE(server.Ok()) << server.ListenError().Message();
  ASSERT_TRUE(Request(AF_INET, server.Port()));
  // IPv6 may be absent on the machine, so its result is kept rather than asserted and decides how
  // many peers to expect.
  bool v6 = Request(AF_INET6, server.Port());
  // The checks below read peers without the lock, so the server has to be stopped first. The
  // requests ran one after the other, which puts the IPv4 peer at index 0.
  server.Stop();

  ASSERT_EQ(peers.size(), v6 ? 2u : 1u);
  EXPECT_TRUE(peers[0].starts_with("127.0.0.1:")) << peers[0];
  if (v6) EXPECT_TRUE(peers[1].starts_with("[::1]:")) << peers[1];
}

}  // namespace
