#include "internal/db/options.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <vector>

#include "internal/db/connect_error.hpp"
#include "internal/db/dsn.hpp"
#include "internal/db/passfile.hpp"
#include "internal/db/sqlstate.hpp"
#include "tests/support/split_result.hpp"

namespace db {
namespace {

namespace fs = std::filesystem;

LookupEnv FakeEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

struct ParseCase {
  std::string dsn;
  Settings want;
};

TEST(ParseDSN, ReadsBothForms) {
  const ParseCase cases[] = {
      {"", {}},
      {"postgres://u:p%40ss@h:6000/db?sslmode=disable&application_name=x",
       {{"user", "u"},
        {"password", "p@ss"},
        {"host", "h"},
        {"port", "6000"},
        {"dbname", "db"},
        {"sslmode", "disable"},
        {"application_name", "x"}}},
      {"postgresql://h", {{"host", "h"}}},
      {"postgres://admin@localhost/social?sslmode=disable",
       {{"user", "admin"}, {"host", "localhost"}, {"dbname", "social"}, {"sslmode", "disable"}}},
      {"postgres://[::1]:5433/db", {{"host", "::1"}, {"port", "5433"}, {"dbname", "db"}}},
      {"postgres://a:1,b/db", {{"host", "a,b"}, {"port", "1,"}, {"dbname", "db"}}},
      {"postgres:///db?host=/run/pg", {{"host", "/run/pg"}, {"dbname", "db"}}},
      {"postgres://%2Frun%2Fpg/db", {{"host", "/run/pg"}, {"dbname", "db"}}},
      // An unescaped "@" in the password: the user information ends at the last one.
      {"postgres://u:p@ss@h", {{"user", "u"}, {"password", "p@ss"}, {"host", "h"}}},
      // A raw "/" too: the user information ends at the last "@" before "?".
      {"postgres://u:/p@h:1/db?application_name=a@b",
       {{"user", "u"},
        {"password", "/p"},
        {"host", "h"},
        {"port", "1"},
        {"dbname", "db"},
        {"application_name", "a@b"}}},
      {"postgres://h/db?password=a&b&sslmode=disable",
       {{"password", "a&b"}, {"host", "h"}, {"dbname", "db"}, {"sslmode", "disable"}}},
      // A dbname holding a connection string is read as one, in its place.
      {"user=x dbname=postgres://u:p@h/db sslmode=disable",
       {{"user", "u"}, {"password", "p"}, {"host", "h"}, {"dbname", "db"}, {"sslmode", "disable"}}},
      {"dbname='host=h port=1' port=2", {{"host", "h"}, {"port", "2"}}},
      {"postgres://u:a+b%20c@h", {{"user", "u"}, {"password", "a+b c"}, {"host", "h"}}},
      {"postgres://u:@h", {{"user", "u"}, {"password", ""}, {"host", "h"}}},
      {"host=h port=1 user=u password='a b\\'c\\\\' dbname = d",
       {{"host", "h"}, {"port", "1"}, {"user", "u"}, {"password", "a b'c\\"}, {"dbname", "d"}}},
      {"  password=a\\ b\tsslmode=require\n", {{"password", "a b"}, {"sslmode", "require"}}},
      {"password='' user=x", {{"password", ""}, {"user", "x"}}},
  };
  for (const auto& c : cases) {
    auto [got, err] = testkit::Split(ParseDSN(c.dsn));
    EXPECT_FALSE(err) << c.dsn << ": " << err.Message();
    EXPECT_EQ(got, c.want) << c.dsn;
  }
}

TEST(ParseDSN, RejectsMalformedText) {
  for (std::string dsn :
       {"host", "host 'x'", "host='abc", "=x", "postgres://h/db?sslmode", "postgres://h/%zz",
        "postgres://u:%4@h", "postgres://[::1/db", "postgres://[::1]x/db", "postgres://u%00@h"}) {
    auto [got, err] = testkit::Split(ParseDSN(dsn));
    EXPECT_TRUE(err) << dsn;
    EXPECT_FALSE(err.Message().empty()) << dsn;
  }
  // Stray words are not echoed: they may be a password that lost its quotes.
  EXPECT_EQ(ParseDSN("user=u password=my secret").error().Message(),
            "missing \"=\" after the keyword at offset 19 of connection string");
  EXPECT_EQ(ParseDSN("postgres://h/db?sslmode=disable&b&password=a").error().Message(),
            "missing \"=\" in query parameter 2 of connection URL");
}

// The secrets are the raw bytes of each password, quotes and escapes
// included, also inside a dbname that is read as a connection string.
TEST(ReadDSN, MarksEveryPasswordAsWritten) {
  const struct {
    std::string dsn;
    std::vector<std::string> secrets;
  } cases[] = {
      {"postgres://admin:2024/S3cret@127.0.0.1:5432/social", {"2024/S3cret"}},
      {"postgres://u:a%40b@h/db?password=c&d&port=1", {"a%40b", "c&d"}},
      {R"(password='a b\\' user=u password=c)", {R"('a b\\')", "c"}},
      {R"(dbname='host=h password=\'p q\'')", {R"(\'p q\')"}},
      {"dbname=postgres://u:p%20q@h/db", {"p%20q"}},
      {"postgres://h", {}},
  };
  for (const auto& c : cases) {
    ReadResult r = ReadDSN(c.dsn);
    EXPECT_FALSE(r.err) << c.dsn << ": " << r.err.Message();
    std::vector<std::string> got;
    for (Span s : r.secrets) got.push_back(c.dsn.substr(s.begin, s.end - s.begin));
    EXPECT_EQ(got, c.secrets) << c.dsn;
  }
}

// Spellings that would reach the server or a printed field with a password
// in them are refused, and still hidden.
TEST(ReadDSN, RefusesPasswordsWhereTheyDoNotBelong) {
  for (std::string dsn : {"PASSWORD=secret", "postgres://h?sslpassword=secret",
                          "application_name=postgres://u:secret@h", "host=mysql://u:secret@h",
                          "dbname='user=u Password=secret'"}) {
    ReadResult r = ReadDSN(dsn);
    EXPECT_TRUE(r.err) << dsn;
    EXPECT_EQ(r.err.Message().find("secret"), std::string::npos) << r.err.Message();
    ASSERT_FALSE(r.secrets.empty()) << dsn;
    EXPECT_EQ(dsn.substr(r.secrets[0].begin, r.secrets[0].end - r.secrets[0].begin), "secret")
        << dsn;
  }
}

TEST(ResolveOptions, AppliesDefaultsThenEnvironmentThenConnectionString) {
  auto account = CurrentAccount();
  ASSERT_TRUE(account);

  auto [defaults, err] = testkit::Split(ResolveOptions("", FakeEnv({})));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(defaults.host, "localhost");
  EXPECT_EQ(defaults.port, "5432");
  EXPECT_EQ(defaults.user, account->name);
  EXPECT_EQ(defaults.dbname, account->name);
  EXPECT_EQ(defaults.sslmode, "require");
  EXPECT_EQ(defaults.connect_timeout_seconds, 0);
  EXPECT_EQ(defaults.runtime_params,
            (Settings{{"datestyle", "ISO, MDY"}, {"extra_float_digits", "2"}}));

  auto env = FakeEnv({{"PGHOST", "envhost"},
                      {"PGPORT", "6000"},
                      {"PGUSER", "envuser"},
                      {"PGDATABASE", "envdb"},
                      {"PGPASSWORD", "envpw"},
                      {"PGAPPNAME", "envapp"},
                      {"PGOPTIONS", "-c work_mem=8MB"},
                      {"PGTZ", "UTC"},
                      {"PGGEQO", "off"},
                      {"PGSSLMODE", "disable"},
                      {"PGCONNECT_TIMEOUT", "7"},
                      {"PGSSLSNI", "0"},
                      {"PGUNKNOWN", "ignored"}});
  auto [from_env, err2] = testkit::Split(ResolveOptions("", env));
  ASSERT_FALSE(err2) << err2.Message();
  EXPECT_EQ(from_env.host, "envhost");
  EXPECT_EQ(from_env.port, "6000");
  EXPECT_EQ(from_env.user, "envuser");
  EXPECT_EQ(from_env.dbname, "envdb");
  EXPECT_EQ(from_env.password, "envpw");
  EXPECT_EQ(from_env.application_name, "envapp");
  EXPECT_EQ(from_env.options, "-c work_mem=8MB");
  EXPECT_EQ(from_env.sslmode, "disable");
  EXPECT_EQ(from_env.sslsni, "0");
  EXPECT_EQ(from_env.connect_timeout_seconds, 7);
  EXPECT_EQ(from_env.runtime_params.at("timezone"), "UTC");
  EXPECT_EQ(from_env.runtime_params.at("geqo"), "off");

  auto [both, err3] = testkit::Split(ResolveOptions(
      "postgres://dsnuser:dsnpw@dsnhost:7000/dsndb?timezone=Europe/Paris&search_path=app&"
      "extra_float_digits=0&sslmode=require",
      env));
  ASSERT_FALSE(err3) << err3.Message();
  EXPECT_EQ(both.host, "dsnhost");
  EXPECT_EQ(both.port, "7000");
  EXPECT_EQ(both.user, "dsnuser");
  EXPECT_EQ(both.dbname, "dsndb");
  EXPECT_EQ(both.password, "dsnpw");
  EXPECT_EQ(both.sslmode, "require");
  EXPECT_EQ(both.application_name, "envapp");
  EXPECT_EQ(both.runtime_params.at("timezone"), "Europe/Paris");
  EXPECT_EQ(both.runtime_params.at("search_path"), "app");
  EXPECT_EQ(both.runtime_params.at("extra_float_digits"), "2");  // always asked for
  EXPECT_EQ(both.runtime_params.at("datestyle"), "ISO, MDY");
}

TEST(ResolveOptions, UnsupportedVariablesFailByName) {
  for (const char* name :
       {"PGREALM", "PGGSSLIB", "PGSSLCRL", "PGSERVICE", "PGHOSTADDR", "PGLOCALEDIR", "PGKRBSRVNAME",
        "PGREQUIRESSL", "PGSYSCONFDIR", "PGREQUIREPEER", "PGSERVICEFILE"}) {
    // Presence alone counts, even with an empty value.
    auto [o, err] = testkit::Split(ResolveOptions("sslmode=disable", FakeEnv({{name, ""}})));
    EXPECT_EQ(err.Message(), "setting " + std::string(name) + " not supported");
  }
}

struct ErrorCase {
  std::string dsn;
  std::map<std::string, std::string> env;
  std::string want;
};

TEST(ResolveOptions, RejectsBadSettingsWithTheirMessages) {
  const ErrorCase cases[] = {
      {"connect_timeout=abc", {}, "invalid value for parameter connect_timeout: abc"},
      {"connect_timeout=1.5", {}, "invalid value for parameter connect_timeout: 1.5"},
      {"connect_timeout=' 3'", {}, "invalid value for parameter connect_timeout:  3"},
      {"", {{"PGCONNECT_TIMEOUT", "x"}}, "invalid value for parameter connect_timeout: x"},
      {"client_encoding=LATIN1", {}, "client_encoding must be absent or 'UTF8'"},
      {"", {{"PGCLIENTENCODING", "SQL_ASCII"}}, "client_encoding must be absent or 'UTF8'"},
      {"datestyle=SQL", {}, "setting datestyle must be absent or ISO, MDY; got SQL"},
      {"", {{"PGDATESTYLE", "German"}}, "setting datestyle must be absent or ISO, MDY; got German"},
      {"datestyle=ISO,MDY", {}, "setting datestyle must be absent or ISO, MDY; got ISO,MDY"},
      {"hostaddr=127.0.0.1", {}, "connection option \"hostaddr\" not supported"},
      {"port=0", {}, "invalid port in connection settings: use 1 to 65535"},
      // A raw "?" ends the URL's path: "u:pa" is read as a host and port.
      {"postgres://u:pa?ss@h/db", {}, "invalid port in connection URL"},
      {"sslcert=/a.crt", {}, "sslcert and sslkey must be given together"},
      {"bad-name=1", {}, "invalid connection option name: use letters, digits, \"_\" and \".\""},
  };
  for (const auto& c : cases) {
    auto [o, err] = testkit::Split(ResolveOptions(c.dsn, FakeEnv(c.env)));
    EXPECT_EQ(err.Message(), c.want) << c.dsn;
  }
}

TEST(ResolveOptions, AcceptsEveryUTF8SpellingAndTheFixedDateStyle) {
  for (std::string value : {"UTF8", "utf-8", "Utf_8", "unicode", "UNICODE"}) {
    auto [o, err] = testkit::Split(ResolveOptions("client_encoding=" + value, FakeEnv({})));
    EXPECT_FALSE(err) << value << ": " << err.Message();
  }
  auto [o, err] =
      testkit::Split(ResolveOptions("datestyle='ISO, MDY'", FakeEnv({{"PGDATESTYLE", "SQL"}})));
  EXPECT_FALSE(err) << err.Message();
  for (auto [text, seconds] : {std::pair{"10", 10}, {"+4", 4}, {"0", 0}, {"-1", 0}}) {
    auto [o2, err2] =
        testkit::Split(ResolveOptions(std::string("connect_timeout=") + text, FakeEnv({})));
    ASSERT_FALSE(err2) << text;
    EXPECT_EQ(o2.connect_timeout_seconds, seconds) << text;
  }
}

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/db-options-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& text, mode_t mode) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
    return path;
  }

  std::string dir_;
};

using SSLModes = TempDir;

TEST_F(SSLModes, FollowTheModeTheRootCertificateAndTheHost) {
  std::string ca = Write("ca.crt", "not read here", 0644);
  struct Case {
    std::string dsn;
    std::string want;
  };
  const Case cases[] = {
      {"host=h", "require"},
      {"host=h sslmode=require", "require"},
      {"host=h sslrootcert=" + ca, "verify-ca"},  // require with a root certificate checks it
      {"host=h sslmode=require sslrootcert=" + ca, "verify-ca"},
      {"host=h sslmode=require sslrootcert=" + dir_ + "/missing.crt", "require"},
      {"host=h sslmode=verify-ca sslrootcert=" + ca, "verify-ca"},
      {"host=h sslmode=verify-full sslrootcert=" + ca, "verify-full"},
      {"host=h sslmode=disable sslrootcert=" + ca, "disable"},
      {"host=/run/pg sslmode=verify-full", "disable"},  // a local socket: no TLS
  };
  for (const auto& c : cases) {
    auto [o, err] = testkit::Split(ResolveOptions(c.dsn, FakeEnv({})));
    ASSERT_FALSE(err) << c.dsn << ": " << err.Message();
    EXPECT_EQ(o.sslmode, c.want) << c.dsn;
  }
  for (std::string mode : {"prefer", "allow", "REQUIRE", "verify_full"}) {
    auto [o, err] = testkit::Split(ResolveOptions("host=h sslmode=" + mode, FakeEnv({})));
    EXPECT_EQ(err.Message(), "sslmode \"" + mode +
                                 "\" is invalid: use disable, require, verify-ca or verify-full");
  }
}

using PasswordFile = TempDir;

TEST_F(PasswordFile, IsUsedOnlyWithoutOtherPasswordAndOnlyWhenPrivate) {
  std::string text =
      "# comment\n"
      "otherhost:*:*:*:wrong\n"
      "localhost:5432:app:app:from\\:file\\\\\n"
      "*:*:*:*:catch-all\n";
  std::string priv = Write("private", text, 0600);
  std::string open = Write("open", text, 0644);
  std::string group = Write("group", text, 0640);
  const std::string dsn = "host=localhost user=app dbname=app";

  auto resolve = [&](const std::string& dsn, std::map<std::string, std::string> env) {
    auto [o, err] = testkit::Split(ResolveOptions(dsn, FakeEnv(std::move(env))));
    EXPECT_FALSE(err) << err.Message();
    return o.password;
  };
  EXPECT_EQ(resolve(dsn, {{"PGPASSFILE", priv}}), "from:file\\");
  EXPECT_EQ(resolve(dsn, {{"PGPASSFILE", open}}), "");
  EXPECT_EQ(resolve(dsn, {{"PGPASSFILE", group}}), "");
  EXPECT_EQ(resolve(dsn, {{"PGPASSFILE", priv}, {"PGPASSWORD", "env"}}), "env");
  EXPECT_EQ(resolve(dsn + " password=dsn", {{"PGPASSFILE", priv}, {"PGPASSWORD", "env"}}), "dsn");
  EXPECT_EQ(resolve("host=elsewhere user=x", {{"PGPASSFILE", priv}}), "catch-all");
  // A socket directory is matched as localhost.
  EXPECT_EQ(resolve("host=/run/pg user=app dbname=app", {{"PGPASSFILE", priv}}), "from:file\\");

  // Without PGPASSFILE: .pgpass in HOME.
  Write(".pgpass", "*:*:*:*:from-home\n", 0600);
  EXPECT_EQ(resolve(dsn, {{"HOME", dir_}}), "from-home");
  EXPECT_EQ(PassfilePath(FakeEnv({{"HOME", dir_}})), dir_ + "/.pgpass");
  EXPECT_EQ(PassfilePath(FakeEnv({{"PGPASSFILE", "/x"}, {"HOME", dir_}})), "/x");
}

// libpq gives a refused start-up no SQLSTATE: the server's words are read
// once, and from there on the refusal is a code, kept through the connect
// error's own words, which the pool decides on.
TEST(StartUpFailure, ARefusalForWantOfSlotsBecomesItsCode) {
  struct Case {
    const char* message;
    boost::system::error_code want;
  } cases[] = {
      {"connection to server at \"127.0.0.1\", port 5432 failed: FATAL:  sorry, too many "
       "clients already",
       Sqlstate::kTooManyConnections},
      {"FATAL:  remaining connection slots are reserved for roles with the SUPERUSER attribute",
       Sqlstate::kTooManyConnections},
      {"FATAL:  role \"nobody\" does not exist", errors::Errc::kConnectFailed},
      {"Connection refused", errors::Errc::kConnectFailed},
  };
  Options options;
  options.host = "h";
  options.port = "5432";
  options.user = "u";
  options.dbname = "d";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    errors::Error err = ConnectError(options, StartUpFailure(c.message));
    EXPECT_EQ(err.Code(), c.want);
    EXPECT_EQ(err.Message(),
              std::string("failed to connect to host=h port=5432 user=u database=d: ") + c.message);
  }
}

}  // namespace
}  // namespace db
