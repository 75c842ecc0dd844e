#include "cmd/api/dsn_mask.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "internal/db/connect_error.hpp"
#include "internal/db/options.hpp"
#include "tests/support/split_result.hpp"

namespace {

// Every password in the table is spelled with "secret", so no output may hold
// that word; the expected text shows that the rest is left as written.
struct Row {
  std::string dsn;
  std::string want;
};

std::ostream& operator<<(std::ostream& os, const Row& row) {
  return os << row.dsn;
}

class MaskDSNPassword : public testing::TestWithParam<Row> {};

TEST_P(MaskDSNPassword, HidesOnlyThePassword) {
  std::string got = ::MaskDSNPassword(GetParam().dsn);
  EXPECT_EQ(got, GetParam().want);
  EXPECT_EQ(got.find("secret"), std::string::npos) << got;
  EXPECT_EQ(got.find("cret"), std::string::npos) << got;
}

INSTANTIATE_TEST_SUITE_P(
    URL, MaskDSNPassword,
    testing::Values(Row{"postgres://admin@localhost/social?sslmode=disable",
                        "postgres://admin@localhost/social?sslmode=disable"},
                    Row{"postgres://user:secret@host:5432/db?sslmode=disable",
                        "postgres://user:xxxxx@host:5432/db?sslmode=disable"},
                    Row{"postgresql://user:secret@host/db", "postgresql://user:xxxxx@host/db"},
                    Row{"POSTGRES://user:secret@host/db", "POSTGRES://user:xxxxx@host/db"},
                    Row{"postgres://:secret@host", "postgres://:xxxxx@host"},
                    Row{"postgres://user:@host", "postgres://user:@host"},
                    Row{"postgres://user:se:cret@host", "postgres://user:xxxxx@host"},
                    Row{"postgres://user:se%40cret@host", "postgres://user:xxxxx@host"},
                    Row{"postgres://[::1]:5432,h2:5433/db", "postgres://[::1]:5432,h2:5433/db"},
                    Row{"postgres://%2Fvar%2Frun%2Fpg/db", "postgres://%2Fvar%2Frun%2Fpg/db"},
                    Row{"postgres://host/db?application_name=me@work",
                        "postgres://host/db?application_name=me@work"},
                    Row{"postgres://", "postgres://"},
                    // The password as a query parameter, however its name is spelled.
                    Row{"postgres://host:5432/db?password=secret&sslmode=disable",
                        "postgres://host:5432/db?password=xxxxx&sslmode=disable"},
                    Row{"postgres://host/db?sslmode=disable&pass%77ord=secret",
                        "postgres://host/db?sslmode=disable&pass%77ord=xxxxx"},
                    Row{"postgres://u:secret@host/db?password=secret2",
                        "postgres://u:xxxxx@host/db?password=xxxxx"},
                    Row{"postgres://host/db?password=se&cret&sslmode=disable",
                        "postgres://host/db?password=xxxxx&sslmode=disable"},
                    Row{"postgres://host?password=secret", "postgres://host?password=xxxxx"},
                    // Only a known option after "&" ends the value.
                    Row{"postgres://host/db?password=se&x=cret&application_name=a",
                        "postgres://host/db?password=xxxxx&application_name=a"}));

// A raw "@", "/" or ":" in a password: the user information ends at the last
// "@" before the query, and the whole password is hidden, as the connection
// reads it.
INSTANTIATE_TEST_SUITE_P(
    OddURL, MaskDSNPassword,
    testing::Values(
        Row{"postgres://user:se@cret@host/db", "postgres://user:xxxxx@host/db"},
        Row{"postgres://h?password=se@cret", "postgres://h?password=xxxxx"},
        Row{"postgres://u:secret@h?password=a@b", "postgres://u:xxxxx@h?password=xxxxx"},
        // Found by fuzzing: an "@" in the query once ended the user part.
        Row{"postgres://u:p@h@h2?password=x@secret", "postgres://u:xxxxx@h2?password=xxxxx"},
        Row{"postgres://user:se/cret@host/db", "postgres://user:xxxxx@host/db"},
        Row{"postgres://user:12/secret@host/db", "postgres://user:xxxxx@host/db"},
        Row{"postgres://user:/secret@host:5432/db?sslmode=disable",
            "postgres://user:xxxxx@host:5432/db?sslmode=disable"},
        Row{"postgres://us@er:secret@host", "postgres://us@er:xxxxx@host"},
        Row{"postgres://u:secret@h/d@b", "postgres://u:xxxxx@b"}));

// A URL that does not read (a raw "?" in the password, a host or port that
// cannot be one, a stray word): from where a password may start, all hidden.
INSTANTIATE_TEST_SUITE_P(
    BrokenURL, MaskDSNPassword,
    testing::Values(Row{"postgres://user:se?cret@host/db", "postgres://user:xxxxx"},
                    Row{"postgres://user:secret@ho st/db", "postgres://user:xxxxx"},
                    Row{"postgres://user:secret", "postgres://user:xxxxx"},
                    Row{"postgres://host:5432/db?password", "postgres://host:xxxxx"},
                    Row{"postgres://h/db?pass%7word=secret", "postgres://h/db?xxxxx"},
                    Row{"postgres://x=1 password=secret", "postgres://x=1 passwordxxxxx"}));

INSTANTIATE_TEST_SUITE_P(
    Keywords, MaskDSNPassword,
    testing::Values(
        Row{"", ""},
        Row{"host=/tmp port=5432 sslmode=disable", "host=/tmp port=5432 sslmode=disable"},
        Row{"host=localhost user=admin password=secret dbname=social",
            "host=localhost user=admin password=xxxxx dbname=social"},
        Row{"password = secret  host=h", "password = xxxxx  host=h"},
        Row{"host=h\tpassword=\tsecret\nport=1", "host=h\tpassword=\txxxxx\nport=1"},
        Row{"password='se cret' host=h", "password=xxxxx host=h"},
        Row{R"(password=se\ cret host=h)", "password=xxxxx host=h"},
        Row{R"(password='se\'cret' host=h)", "password=xxxxx host=h"},
        Row{"PASSWORD=secret", "PASSWORD=xxxxx"}, Row{"password=", "password="},
        // The client skips blanks after "=", so the next word is the password.
        Row{"password= secret", "password= xxxxx"},
        Row{"application_name='password=x' host=h", "application_name='password=x' host=h"},
        Row{"application_name=ab'c password=secret'", "application_name=ab'c password=xxxxx"},
        Row{"user=se password=secret", "user=se password=xxxxx"}));

// Malformed keyword strings: no crash, and the password stays hidden.
INSTANTIATE_TEST_SUITE_P(
    OddKeywords, MaskDSNPassword,
    testing::Values(Row{R"(password='it''s \' secret' host=h)", "password=xxxxx"},
                    Row{"host=h password='unterminated secret", "host=h password=xxxxx"},
                    Row{"host=h password='secret\\'", "host=h password=xxxxx"},
                    Row{"password secret", "password xxxxx"},
                    Row{"host=h password", "host=h password"},
                    Row{"junk password=secret", "junk password=xxxxx"},
                    Row{" postgres://u:secret@h/db", " postgres://u:xxxxx@h/db"},
                    Row{"mysql://u:secret@h/db", "mysql://u:xxxxx@h/db"},
                    // Not a URL to the client (the prefix is case-sensitive).
                    Row{"POSTGRES://x=1 password=secret", "POSTGRES://x=1 password=xxxxx"},
                    Row{"'", "'"}, Row{"=", "="}, Row{"\\", "\\"}));

// A dbname may carry a whole connection string of its own.
INSTANTIATE_TEST_SUITE_P(
    NestedDBName, MaskDSNPassword,
    testing::Values(Row{"dbname='host=h password=secret'", "dbname='host=h password=xxxxx'"},
                    Row{"dbname=postgres://u:secret@h/db", "dbname=postgres://u:xxxxx@h/db"},
                    Row{"dbname=social", "dbname=social"},
                    Row{"dbname='a=b' user=u", "dbname='a=b' user=u"}));

}  // namespace

namespace {

// What start-up prints for a connection string: the masked settings line, and
// where the connection went when it fails. Both must read the string alike.
struct Startup {
  std::string dsn;
  std::string secret;
};

class StartupOutput : public testing::TestWithParam<Startup> {};

std::ostream& operator<<(std::ostream& os, const Startup& c) {
  return os << c.dsn;
}

TEST_P(StartupOutput, NeverShowsThePassword) {
  const auto& c = GetParam();
  EXPECT_EQ(::MaskDSNPassword(c.dsn).find(c.secret), std::string::npos);
  auto [options, err] = testkit::Split(
      db::ResolveOptions(c.dsn, [](const std::string&) { return std::optional<std::string>(); }));
  ASSERT_FALSE(err) << err.Message();
  const errors::Error refused(errors::Errc::kConnectFailed, "refused");
  EXPECT_EQ(db::ConnectError(options, refused).Message(),
            "failed to connect to host=127.0.0.1 port=5432 user=admin database=social: refused");
  EXPECT_NE(options.password.find(c.secret), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    OddPasswords, StartupOutput,
    testing::Values(
        Startup{"postgres://admin:/S3cretPass@127.0.0.1:5432/social?sslmode=disable", "S3cretPass"},
        Startup{"postgres://admin:2024/S3cretPass@127.0.0.1:5432/social?sslmode=disable",
                "S3cretPass"},
        Startup{"dbname=postgres://admin:TopSecret1@127.0.0.1:5432/social", "TopSecret1"}));

}  // namespace
