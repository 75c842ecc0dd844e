// TLS modes against a server whose certificate names "localhost" and is
// signed by a certificate authority that the fixture made.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "internal/db/db.hpp"
#include "tests/support/pg/shared_server.hpp"
#include "tests/support/split_result.hpp"

namespace {

using namespace std::chrono_literals;

const testkit::SharedPgServer kServer({.tls = true, .cert_hosts = {"localhost"}});

// A certificate authority that did not sign the server's certificate.
const std::string& WrongCA() {
  // Made on the first call and kept, so later calls return the same path instead of making another
  // authority in the server's directory.
  static const std::string kCa = testkit::MakeCA(kServer->Dir(), "other-ca");
  return kCa;
}

// Leaves out sslmode and sslrootcert; callers append them with a leading space, as further
// key=value pairs.
std::string Base(const std::string& host) {
  return "host=" + host + " port=" + std::to_string(kServer->Port()) +
         " user=app password=app-secret dbname=app";
}

// Opens a pool; empty when it worked and the session uses TLS as expected.
std::string Connect(const std::string& dsn, bool want_tls = true) {
  auto [pool, err] = testkit::Split(db::New(dsn, 1, 1, 0s));
  if (err) return err.Message();
  auto [rows, qerr] = testkit::Split(pool->Query(
      context::Context::Background(), "SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()"));
  if (qerr) return qerr.Message();
  std::string ssl(rows.Value(0, 0));
  // A session of the wrong kind returns "ssl=f" or "ssl=t", so a connection that quietly went
  // without TLS is not taken for a success.
  return ssl == (want_tls ? "t" : "f") ? "" : "ssl=" + ssl;
}

struct Case {
  std::string name;
  std::string dsn;
  bool ok;
};

TEST(TLS, ModesVerifyWhatTheyPromise) {
  const std::string ca = kServer->CaCert();
  // With require, a root file that exists is checked against, so the wrong one fails, while a path
  // that does not exist leaves the connection unverified and working.
  const Case cases[] = {
      {"absent means require", Base("localhost"), true},
      {"require without root", Base("127.0.0.1") + " sslmode=require", true},
      {"require with the right root", Base("127.0.0.1") + " sslrootcert=" + ca, true},
      {"require with a wrong root", Base("127.0.0.1") + " sslmode=require sslrootcert=" + WrongCA(),
       false},
      {"require with a missing root", Base("127.0.0.1") + " sslrootcert=/nonexistent/ca.crt", true},
      {"verify-ca right", Base("127.0.0.1") + " sslmode=verify-ca sslrootcert=" + ca, true},
      {"verify-ca wrong", Base("127.0.0.1") + " sslmode=verify-ca sslrootcert=" + WrongCA(), false},
      {"verify-full matching name", Base("localhost") + " sslmode=verify-full sslrootcert=" + ca,
       true},
      {"verify-full other name", Base("127.0.0.1") + " sslmode=verify-full sslrootcert=" + ca,
       false},
      {"verify-full wrong root",
       Base("localhost") + " sslmode=verify-full sslrootcert=" + WrongCA(), false},
  };
  for (const auto& c : cases) {
    std::string got = Connect(c.dsn);
    if (c.ok) {
      EXPECT_EQ(got, "") << c.name;
    } else {
      EXPECT_NE(got, "") << c.name;
      // Any non-empty text would satisfy the check above, even "ssl=f"; this one makes sure that
      // the connection itself was refused.
      EXPECT_NE(got.find("failed to connect"), std::string::npos) << c.name << ": " << got;
    }
  }
  EXPECT_EQ(Connect(Base("127.0.0.1") + " sslmode=disable", false), "");
}

TEST(TLS, IgnoresTheClientLibrarysOwnFilesInHome) {
  // libpq alone would verify against ~/.postgresql/root.crt and offer
  // ~/.postgresql/postgresql.crt; here neither may play a part.
  std::string home = kServer->Dir() + "/home";
  std::filesystem::create_directories(home + "/.postgresql");
  // Were this root consulted, the connection would fail just as "require with a wrong root" does
  // above.
  std::filesystem::copy_file(WrongCA(), home + "/.postgresql/root.crt");
  std::ofstream(home + "/.postgresql/postgresql.crt") << "garbage";
  std::ofstream(home + "/.postgresql/postgresql.key") << "garbage";
  std::ofstream(home + "/.postgresql/root.crl") << "garbage";
  // The value is copied because setenv may invalidate the pointer; afterwards the pointer only
  // tells whether HOME was set, since unset and empty are restored differently.
  const char* old = std::getenv("HOME");
  std::string saved = old ? old : "";
  setenv("HOME", home.c_str(), 1);
  std::string got = Connect(Base("127.0.0.1") + " sslmode=require");
  if (old)
    setenv("HOME", saved.c_str(), 1);
  else
    unsetenv("HOME");
  EXPECT_EQ(got, "");
}

}  // namespace
