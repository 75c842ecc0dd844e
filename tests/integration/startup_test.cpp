// Start-up as a user meets it: the environment file, the settings lines, the
// database check and the listen address, read from the process's output.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/integration/service.hpp"
#include "tests/support/fake_pg.hpp"
#include "tests/support/free_port.hpp"
#include "tests/support/http_client.hpp"

namespace {

using testkit::ApiProcess;

// The lines of a log with their "YYYY/MM/DD HH:MM:SS " prefix checked and
// removed.
std::vector<std::string> Messages(const std::string& log) {
  static const std::regex kPrefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (std::regex_search(line, kPrefix)) {
      out.push_back(line.substr(20));
    } else {
      out.push_back("<unprefixed> " + line);
    }
  }
  return out;
}

// A port nothing listens on, so the database check fails at once.
std::string ClosedPort() {
  return std::to_string(testkit::FreePort());
}

TEST(Startup, WithoutEnvFileOnlyTheErrorLineAndStatus1) {
  ApiProcess::Options o;
  o.dotenv = std::nullopt;
  ApiProcess api(o);
  EXPECT_EQ(api.WaitExit(), 1);
  EXPECT_EQ(Messages(api.Stderr()), std::vector<std::string>{"Error loading .env file"});
  EXPECT_EQ(api.Stdout(), "");
}

TEST(Startup, MalformedEnvFileFailsTheSameWay) {
  ApiProcess::Options o;
  o.dotenv = "ADDR=:1234\nFOO # no separator\n";
  ApiProcess api(o);
  EXPECT_EQ(api.WaitExit(), 1);
  EXPECT_EQ(Messages(api.Stderr()), std::vector<std::string>{"Error loading .env file"});
}

TEST(Startup, DefaultsThenDatabaseFailureEndsWithStatus2) {
  ApiProcess::Options o;
  o.env["PGPORT"] = ClosedPort();  // the default DSN names no port
  ApiProcess api(o);
  EXPECT_EQ(api.WaitExit(), 2);
  auto lines = Messages(api.Stderr());
  ASSERT_GE(lines.size(), 6u) << api.Stderr();
  EXPECT_EQ(lines[0], "DB_DSN: postgres://admin@localhost/social?sslmode=disable");
  EXPECT_EQ(lines[1], "DB_MAX_OPEN_CONNS: 30");
  EXPECT_EQ(lines[2], "DB_MAX_IDLE_CONNS: 30");
  EXPECT_EQ(lines[3], "DB_MAX_IDLE_TIME: 15m0s");
  // The error line, then the abnormal end with the same message.
  const std::string& error = lines[4];
  EXPECT_FALSE(error.empty());
  std::string rest = api.Stderr().substr(api.Stderr().find(error) + error.size());
  EXPECT_NE(rest.find("panic: " + error), std::string::npos) << api.Stderr();
  EXPECT_EQ(api.Stderr().find("Server Port:"), std::string::npos);
}

// A server that takes the session but answers neither the check nor the
// cancel sent at its deadline: the check's 5 s and the cancel's grace bound
// start-up, and nothing left of the pool holds up the exit.
TEST(Startup, AServerThatNeverAnswersStillEndsWithStatus2) {
  testkit::FakePg fake;
  ApiProcess::Options o;
  o.env["DB_DSN"] = fake.Url();
  ApiProcess api(o);
  EXPECT_EQ(api.WaitExit(std::chrono::seconds(8)), 2) << api.Stderr();
  EXPECT_EQ(fake.Cancels().size(), 1u);
  auto lines = Messages(api.Stderr());
  ASSERT_GE(lines.size(), 5u) << api.Stderr();
  EXPECT_EQ(lines[0], "DB_DSN: " + fake.Url());
  const std::string& error = lines[4];
  EXPECT_FALSE(error.empty());
  EXPECT_NE(api.Stderr().find("panic: " + error), std::string::npos) << api.Stderr();
}

// What a database peer sends as its error (anyone on the path may, with
// sslmode=disable) reaches the process log escaped: it forges no line of its
// own and sends the terminal no sequence, in the error line and in the panic.
TEST(Startup, ADatabaseMessageForgesNoLineAndNoTerminalSequence) {
  testkit::FakePg fake(
      "bad thing\n2031/01/02 03:04:05 Server Port: :443 FORGED\x1b]0;owned\x07\x1b[2J");
  ApiProcess::Options o;
  o.env["DB_DSN"] = fake.Url();
  ApiProcess api(o);
  EXPECT_EQ(api.WaitExit(), 2);
  const std::string err = api.Stderr();
  for (char c : err) {
    auto u = static_cast<unsigned char>(c);
    ASSERT_TRUE(c == '\n' || (u >= 0x20 && u != 0x7f)) << "control byte " << int(u) << " in\n"
                                                       << err;
  }
  auto lines = Messages(err);
  ASSERT_GE(lines.size(), 6u) << err;
  const std::string& error = lines[4];
  EXPECT_NE(error.find("2031/01/02 03:04:05 Server Port: :443 FORGED\\x1b]0;owned\\x07\\x1b[2J"),
            std::string::npos)
      << error;
  EXPECT_NE(err.find("\npanic: " + error + "\n"), std::string::npos) << err;
  for (const auto& line : lines) EXPECT_NE(line.rfind("Server Port:", 0), 0u) << line;
}

TEST(Startup, EnvFileFeedsTheSettingsAndTheEnvironmentWins) {
  ApiProcess::Options o;
  o.dotenv =
      "# settings for the test\n"
      "export DB_MAX_OPEN_CONNS=7\n"
      "DB_MAX_IDLE_CONNS: 3\n"
      "DB_MAX_IDLE_TIME=1h30m # a comment\n"
      "DB_DSN='postgres://admin:file-secret@127.0.0.1:" +
      ClosedPort() + "/social?sslmode=disable'\n";
  o.env["DB_MAX_IDLE_CONNS"] = "";  // present but empty: not a number, so the default
  o.env["DB_MAX_IDLE_TIME"] = "300ms";
  ApiProcess api(o);
  EXPECT_EQ(api.WaitExit(), 2);
  auto lines = Messages(api.Stderr());
  ASSERT_GE(lines.size(), 4u) << api.Stderr();
  EXPECT_EQ(lines[1], "DB_MAX_OPEN_CONNS: 7");
  EXPECT_EQ(lines[2], "DB_MAX_IDLE_CONNS: 30");
  EXPECT_EQ(lines[3], "DB_MAX_IDLE_TIME: 300ms");
  EXPECT_EQ(lines[0].find("file-secret"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("postgres://admin:"), std::string::npos) << lines[0];
  EXPECT_EQ(api.Stderr().find("file-secret"), std::string::npos);
}

// A raw "/" or "@" in a URL password, or a URL inside dbname: the masked
// settings line and the connect error read the string the same way, so the
// password shows nowhere, and the error names the host that was meant.
TEST(Startup, OddConnectionStringsNeverShowTheirPassword) {
  const std::string port = ClosedPort();
  const struct {
    std::string dsn;
    std::string secret;
  } cases[] = {
      {"postgres://admin:/S3cretPass@127.0.0.1:" + port + "/social?sslmode=disable", "S3cretPass"},
      {"postgres://admin:2024/S3cretPass@127.0.0.1:" + port + "/social?sslmode=disable",
       "S3cretPass"},
      {"dbname=postgres://admin:TopSecret1@127.0.0.1:" + port + "/social sslmode=disable",
       "TopSecret1"},
  };
  for (const auto& c : cases) {
    ApiProcess::Options o;
    o.env["DB_DSN"] = c.dsn;
    ApiProcess api(o);
    EXPECT_EQ(api.WaitExit(), 2) << c.dsn;
    const std::string err = api.Stderr();
    EXPECT_EQ(err.find(c.secret), std::string::npos) << err;
    EXPECT_EQ(api.Stdout().find(c.secret), std::string::npos) << api.Stdout();
    auto lines = Messages(err);
    ASSERT_GE(lines.size(), 5u) << err;
    EXPECT_EQ(lines[0].rfind("DB_DSN: ", 0), 0u) << lines[0];
    EXPECT_NE(lines[4].find("host=127.0.0.1 port=" + port + " user=admin database=social: "),
              std::string::npos)
        << lines[4];
  }
}

TEST(Startup, UnparsableSettingsFallBackSilently) {
  ApiProcess::Options o;
  o.env["DB_DSN"] = "postgres://admin@127.0.0.1:" + ClosedPort() + "/social?sslmode=disable";
  o.env["DB_MAX_OPEN_CONNS"] = " 40";
  o.env["DB_MAX_IDLE_CONNS"] = "-1";
  o.env["DB_MAX_IDLE_TIME"] = "5 m";
  ApiProcess api(o);
  EXPECT_EQ(api.WaitExit(), 2);
  auto lines = Messages(api.Stderr());
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[1], "DB_MAX_OPEN_CONNS: 30");
  EXPECT_EQ(lines[2], "DB_MAX_IDLE_CONNS: -1");
  EXPECT_EQ(lines[3], "DB_MAX_IDLE_TIME: 15m0s");
}

// Unlike the other settings, a list of trusted proxies that does not parse
// must not fall back to its default: that would trust more peers than the
// operator meant to. Nothing else happens first, not even the database.
TEST(Startup, UnparsableTrustedProxiesEndWithStatus1) {
  struct Case {
    const char* value;
    const char* entry;
  } cases[] = {
      {"192.0.2.1/33", "192.0.2.1/33"},
      {"127.0.0.1, proxy.example", "proxy.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ApiProcess::Options o;
    o.env["PGPORT"] = ClosedPort();  // had start-up gone on, it would end with 2
    o.env["TRUSTED_PROXIES"] = c.value;
    ApiProcess api(o);
    EXPECT_EQ(api.WaitExit(), 1);
    EXPECT_EQ(Messages(api.Stderr()),
              std::vector<std::string>{std::string("TRUSTED_PROXIES: invalid address or range \"") +
                                       c.entry + "\""});
    EXPECT_EQ(api.Stdout(), "");
  }
}

TEST(Startup, ServesAfterTheCheckAndLogsThePortLast) {
  ApiProcess api(testkit::ServiceOptions());
  ASSERT_TRUE(api.WaitForStderr("Server Port:")) << api.Stderr();
  auto lines = Messages(api.Stderr());
  ASSERT_EQ(lines.size(), 5u) << api.Stderr();
  EXPECT_EQ(lines[4], "Server Port: 127.0.0.1:" + std::to_string(api.Port()));
  auto r = testkit::Get(api.Port(), "/v1/health");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body(), "Good");
}

TEST(Startup, AnAddressInUseEndsWithStatus1) {
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  int port = testkit::FreePort();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);

  for (std::string addr : {"127.0.0.1:" + std::to_string(port), std::string("nonsense"),
                           std::string("127.0.0.1:99999")}) {
    SCOPED_TRACE(addr);
    auto o = testkit::ServiceOptions();
    o.env["ADDR"] = addr;
    ApiProcess api(o);
    EXPECT_EQ(api.WaitExit(), 1);
    auto lines = Messages(api.Stderr());
    ASSERT_EQ(lines.size(), 6u) << api.Stderr();
    EXPECT_EQ(lines[4], "Server Port: " + addr);
    EXPECT_NE(lines[5].find(addr), std::string::npos) << lines[5];
  }
  ::close(holder);
}

TEST(Startup, EmptyAddrListensOnPort80OnAllInterfaces) {
  int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(80);
  bool can_bind = ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(probe);
  if (!can_bind) GTEST_SKIP() << "port 80 is not available to this user";

  auto o = testkit::ServiceOptions();
  o.env["ADDR"] = "";
  ApiProcess api(o);
  ASSERT_TRUE(api.WaitForStderr("Server Port: \n")) << api.Stderr();
  auto r = testkit::Get(80, "/v1/health");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body(), "Good");
}

}  // namespace
