/*
 * Pins down how the text of an env file becomes a map of names and values, and how that map is
 * applied to the process environment. The table rows go straight through env::parseEnvFile and
 * compare the whole map or expect failure. The LoadEnvFile tests write real files, load them and
 * read the outcome back with getenv. The environment is state shared by the whole process, so the
 * fixture clears its own variables before and after each test. Tests of env::LoadEnv, which
 * depends on the working directory, do their work in a child process.
 */
#include "internal/env/envfile.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "internal/env/env.hpp"

namespace {

using env::EnvMap;
using namespace std::string_literals;

// One input text and its outcome. The text is a std::string because some rows contain NUL bytes
// and others are generated at lengths beyond 65,536 bytes.
struct Row {
  const char* name;
  std::string text;
  std::optional<EnvMap> want;  // nullopt: the whole file fails
};

// GoogleTest prints a parameter through this operator when a test fails; the name alone keeps the
// very long texts out of the output.
std::ostream& operator<<(std::ostream& os, const Row& row) {
  return os << row.name;
}

const std::nullopt_t kFails = std::nullopt;

std::string Repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

class ParseEnvFile : public testing::TestWithParam<Row> {};

// Becomes the last part of the test's name, so row names must be unique within a table and consist
// of letters, digits and underscores.
std::string RowName(const testing::TestParamInfo<Row>& info) {
  return info.param.name;
}

TEST_P(ParseEnvFile, Result) {
  auto got = env::parseEnvFile(GetParam().text);
  // A bad line fails the whole file, with the same code whether the cause is a missing separator,
  // an overlong line or too much expansion.
  if (!GetParam().want) {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Code(), errors::Errc::kInvalidSetting);
    return;
  }
  ASSERT_TRUE(got) << got.error().Message();
  // Compares complete maps, so a key that should not be there fails the row as much as a wrong
  // value does.
  EXPECT_EQ(*got, *GetParam().want);
}

// The cases of the format's own table first, then the rest.
INSTANTIATE_TEST_SUITE_P(
    Documented, ParseEnvFile,
    testing::Values(
        Row{"CommentsAndBlankLines", "# one\n\n   \n\t# two\n  # three", EnvMap{}},
        Row{"UnquotedHashEndsValue", "A=abc#123", EnvMap{{"A", "abc"}}},
        Row{"SingleQuotedHashKept", "A='abc#123'", EnvMap{{"A", "abc#123"}}},
        Row{"DoubleQuotedHashKept", "A=\"abc#123\"", EnvMap{{"A", "abc#123"}}},
        Row{"EarlierReference", "A=1\nB=${A}2", EnvMap{{"A", "1"}, {"B", "12"}}},
        Row{"LaterReferenceEmpty", "B=${A}2\nA=1", EnvMap{{"A", "1"}, {"B", "2"}}},
        Row{"SingleQuotesLiteral", "A = 'x $B'", EnvMap{{"A", "x $B"}}},
        Row{"DoubleQuotesDropBackslash", R"(A="x\ty")", EnvMap{{"A", "xty"}}},
        Row{"UnquotedKeepsBackslash", R"(A=x\ty)", EnvMap{{"A", R"(x\ty)"}}},
        Row{"EscapedDollar", R"(A=\$B)", EnvMap{{"A", "$B"}}},
        Row{"ProcessEnvironmentNotRead", "A=$HOME\nB=$PATH", EnvMap{{"A", ""}, {"B", ""}}},
        Row{"EarlierLineResolves", "HOME=/h\nA=$HOME", EnvMap{{"HOME", "/h"}, {"A", "/h"}}},
        Row{"LowerCaseNotReference", "lower=x\nA=${lower}\nB=$lower",
            EnvMap{{"lower", "x"}, {"A", "${lower}"}, {"B", "$lower"}}},
        Row{"Export", "export PORT=1", EnvMap{{"PORT", "1"}}},
        Row{"ExportWithoutSpace", "exportPORT=1", EnvMap{{"exportPORT", "1"}}},
        Row{"ColonSeparator", "NAME: some text", EnvMap{{"NAME", "some text"}}},
        Row{"ColonBeforeEquals", "A:B=C", EnvMap{{"A", "B=C"}}},
        Row{"NoSeparatorAfterComment", "FOO # note", kFails},
        Row{"LoneApostropheOpensQuote", "A=it's # note", EnvMap{{"A", "it's # note"}}},
        Row{"LastDefinitionWins", "A=1\nA=2", EnvMap{{"A", "2"}}}),
    RowName);

// Lines end at LF, and a CR is dropped only as part of CRLF; elsewhere it stays in the value. A
// line of nothing but Unicode white space is blank, while a byte order mark is ordinary text: it
// joins the first key, or turns a first-line comment into a line without a separator, which fails.
// NUL bytes pass through the parser and are dealt with only when the file is loaded.
INSTANTIATE_TEST_SUITE_P(
    Lines, ParseEnvFile,
    testing::Values(Row{"Empty", "", EnvMap{}}, Row{"OnlyBreaks", "\n\r\n\n", EnvMap{}},
                    Row{"CRLF", "A=1\r\nB=2\r\n", EnvMap{{"A", "1"}, {"B", "2"}}},
                    Row{"CRInsideLineKept", "A=1\rB=2", EnvMap{{"A", "1\rB=2"}}},
                    // Only a CR directly before a LF is a line break's part.
                    Row{"CRAtEndWithoutLF", "A=1\r", EnvMap{{"A", "1\r"}}},
                    Row{"NoSeparator", "A=1\nFOO\nB=2", kFails},
                    Row{"UnicodeBlankLine", "\u00a0\u3000\u2028\v\f\nA=1", EnvMap{{"A", "1"}}},
                    Row{"UnicodeSpaceBeforeComment", "\u2003# note\nA=1", EnvMap{{"A", "1"}}},
                    // Not white space: zero-width space, invalid or overlong UTF-8.
                    Row{"ZeroWidthSpaceIsText", "\u200b\nA=1", kFails},
                    Row{"InvalidUTF8IsText", "\xc2\nA=1", kFails},
                    Row{"OverlongSpaceIsText", "\xc0\xa0\nA=1", kFails},
                    Row{"BOMPartOfFirstKey",
                        "\xef\xbb\xbf"
                        "A=1\nB=2",
                        EnvMap{{"\xef\xbb\xbf"
                                "A",
                                "1"},
                               {"B", "2"}}},
                    Row{"BOMSpoilsFirstComment", "\xef\xbb\xbf# note\nA=1", kFails},
                    Row{"NULBytesKept", "A=a\0b\n\0=1"s, EnvMap{{"A", "a\0b"s}, {"\0"s, "1"}}}),
    RowName);

// 65,536 bytes with the break; a last line without one must stay below.
INSTANTIATE_TEST_SUITE_P(
    LineLimit, ParseEnvFile,
    testing::Values(Row{"LongestWithLF", "A=" + std::string(65533, 'x') + "\n",
                        EnvMap{{"A", std::string(65533, 'x')}}},
                    Row{"TooLongWithLF", "A=" + std::string(65534, 'x') + "\n", kFails},
                    Row{"LongestWithCRLF", "A=" + std::string(65532, 'x') + "\r\n",
                        EnvMap{{"A", std::string(65532, 'x')}}},
                    Row{"TooLongWithCRLF", "A=" + std::string(65533, 'x') + "\r\n", kFails},
                    Row{"LongestLast", "B=1\nA=" + std::string(65533, 'x'),
                        EnvMap{{"B", "1"}, {"A", std::string(65533, 'x')}}},
                    Row{"TooLongLast", "B=1\nA=" + std::string(65534, 'x'), kFails},
                    Row{"TooLongComment", "#" + std::string(70000, 'x') + "\nA=1", kFails},
                    Row{"TooLongAfterGoodLines", "A=1\n" + std::string(100000, ' '), kFails}),
    RowName);

// A "#" outside quotes ends the line's content, and a separator after it does not count, which is
// why "A # b:c" fails instead of defining a key. Inside quotes the "#" is kept. In the apostrophe
// row the quote state is still open at the "#", so the rest of the line belongs to the value,
// which then no longer ends in a double quote and keeps both of its quotes.
INSTANTIATE_TEST_SUITE_P(
    Comments, ParseEnvFile,
    testing::Values(Row{"AfterValue", "A=1 # note", EnvMap{{"A", "1"}}},
                    Row{"EmptyValue", "A=#", EnvMap{{"A", ""}}},
                    Row{"QuotedThenComment", "A=\"a # b\" # c", EnvMap{{"A", "a # b"}}},
                    Row{"SingleQuotedThenComment", "A='a#b'#c", EnvMap{{"A", "a#b"}}},
                    // Two double quotes and one apostrophe: the apostrophe opens the state.
                    Row{"ApostropheInsideDoubleQuotes", "A=\"it's\" # note",
                        EnvMap{{"A", "\"it's\" # note"}}},
                    Row{"ColonOnlyInComment", "A # b:c", kFails},
                    Row{"EqualsOnlyInComment", "A # =b", kFails}),
    RowName);

// The first "=" or ":" splits the line, and later ones belong to the value. Spaces and tabs around
// the key are trimmed, but not a vertical tab, although that counts as white space on a blank
// line. One "export" is removed if white space follows it: "export=1" defines "export", whereas
// "export =1" leaves an empty key. The parser accepts empty keys; loading skips them.
INSTANTIATE_TEST_SUITE_P(
    Keys, ParseEnvFile,
    testing::Values(Row{"Trimmed", " \t export \t KEY \t = v", EnvMap{{"KEY", "v"}}},
                    Row{"ExportAlone", "export=1", EnvMap{{"export", "1"}}},
                    Row{"ExportThenNothing", "export =1", EnvMap{{"", "1"}}},
                    Row{"OnlyOneExport", "export export X=1", EnvMap{{"export X", "1"}}},
                    Row{"EmptyKey", "=x", EnvMap{{"", "x"}}},
                    Row{"EmptyKeyColon", ":x", EnvMap{{"", "x"}}},
                    Row{"SeparatorOnly", "=", EnvMap{{"", ""}}},
                    Row{"VerticalTabNotKeySpace", "\vA=1", EnvMap{{"\vA", "1"}}},
                    Row{"EqualsInValue", "A=1=2:3", EnvMap{{"A", "1=2:3"}}},
                    Row{"ColonInValue", "URL: http://x:1", EnvMap{{"URL", "http://x:1"}}}),
    RowName);

// Only spaces are trimmed around a value; tabs stay. Quotes are removed only as a matching pair,
// so 'x$B" keeps both and still has its reference expanded. In double quotes \n and \r become line
// breaks and other backslashes are dropped, except before "$". Escapes are resolved before
// references: "a\\$B" first becomes a\$B, whose remaining backslash then protects the dollar,
// giving a$B.
INSTANTIATE_TEST_SUITE_P(
    Values, ParseEnvFile,
    testing::Values(
        Row{"OnlySpacesTrimmed", "A=  \tx\t  ", EnvMap{{"A", "\tx\t"}}},
        Row{"LoneQuoteUntouched", "A='\nB=\"\nC= ' ", EnvMap{{"A", "'"}, {"B", "\""}, {"C", "'"}}},
        Row{"LoneDollarUntouched", "A=$", EnvMap{{"A", "$"}}},
        Row{"EmptyQuotes", "A=''\nB=\"\"", EnvMap{{"A", ""}, {"B", ""}}},
        Row{"UnmatchedQuotesExpanded", "B=1\nA='x$B\"", EnvMap{{"B", "1"}, {"A", "'x1\""}}},
        Row{"SingleQuotesNoEscapes", R"(A='a\nb $B')", EnvMap{{"A", R"(a\nb $B)"}}},
        Row{"DoubleQuotedNewlines", R"(A="a\nb\rc")", EnvMap{{"A", "a\nb\rc"}}},
        Row{"DoubleQuotedEscapedBackslash", R"(A="\\n")", EnvMap{{"A", R"(\n)"}}},
        Row{"DoubleQuotedQuote", R"(A="say \"hi\"")", EnvMap{{"A", "say \"hi\""}}},
        Row{"DoubleQuotedTrailingBackslash", R"(A="x\")", EnvMap{{"A", R"(x\)"}}},
        Row{"DoubleQuotedEscapedDollar",
            "B=1\n"
            R"(A="a\$B")",
            EnvMap{{"B", "1"}, {"A", "a$B"}}},
        Row{"DoubleQuotedReference", "B=1\nA=\"x $B\"", EnvMap{{"B", "1"}, {"A", "x 1"}}},
        Row{"DoubleQuotedBackslashThenDollar",
            "B=1\n"
            R"(A="a\\$B")",
            EnvMap{{"B", "1"}, {"A", "a$B"}}}),
    RowName);

// Each brace is optional by itself, so "${A" and "$A}" both resolve and a stray closing brace is
// swallowed. Names are matched as far as they go: "$AB" looks up AB, never A followed by a B.
// Lookups use the values known at that line, so "A=$A$A" after "A=1" gives 11. Inserted text is
// not scanned again: with A holding the characters $C, "B=$A" gives $C even though C is defined.
INSTANTIATE_TEST_SUITE_P(
    References, ParseEnvFile,
    testing::Values(
        Row{"Repeated", "A=1\nB=$A$A", EnvMap{{"A", "1"}, {"B", "11"}}},
        Row{"SelfEarlier", "A=1\nA=$A$A", EnvMap{{"A", "11"}}},
        Row{"SelfUndefined", "A=$A", EnvMap{{"A", ""}}},
        Row{"OpenBrace", "A=1\nB=${A", EnvMap{{"A", "1"}, {"B", "1"}}},
        Row{"CloseBraceTaken", "A=1\nB=$A}x", EnvMap{{"A", "1"}, {"B", "1x"}}},
        Row{"GreedyName", "A=1\nAB=2\nC=$AB", EnvMap{{"A", "1"}, {"AB", "2"}, {"C", "2"}}},
        Row{"DigitName", "1=x\nA=$1\nB=$2", EnvMap{{"1", "x"}, {"A", "x"}, {"B", ""}}},
        Row{"DoubleDollar", "A=1\nB=$$A", EnvMap{{"A", "1"}, {"B", "$1"}}},
        Row{"EmptyBraces", "B=${}", EnvMap{{"B", "${}"}}},
        Row{"EscapedBraces", R"(A=1
B=\${A})",
            EnvMap{{"A", "1"}, {"B", "${A}"}}},
        Row{"BackslashBeforeEscape", R"(A=1
B=\\$A)",
            EnvMap{{"A", "1"}, {"B", R"(\$A)"}}},
        Row{"NotRescanned", "C=1\nA=\\$C\nB=$A", EnvMap{{"C", "1"}, {"A", "$C"}, {"B", "$C"}}},
        // "$(" is no command substitution: "(" is an optional part of the
        // reference, so a name after it is still looked up.
        Row{"ParenWithName", "A=1\nB=$(A)", EnvMap{{"A", "1"}, {"B", "1)"}}},
        Row{"ParenAndBraces", "A=1\nB=$({A})", EnvMap{{"A", "1"}, {"B", "1)"}}},
        Row{"ParenWithoutName", "B=$(\nC=$()\nD=$(echo hi)",
            EnvMap{{"B", "$("}, {"C", "$()"}, {"D", "$(echo hi)"}}},
        Row{"EscapedParen", "A=1\nB=\\$(A)", EnvMap{{"A", "1"}, {"B", "$(A)"}}}),
    RowName);

// References can copy values faster than a file grows (each line may double
// the one before); past 16 MiB of copied bytes the file fails.
INSTANTIATE_TEST_SUITE_P(
    Expansion, ParseEnvFile,
    testing::Values(Row{"ManyReferences", "A=x\nB=" + Repeat("$A", 30000),
                        EnvMap{{"A", "x"}, {"B", std::string(30000, 'x')}}},
                    Row{"DoublingChain",
                        "A=" + std::string(60000, 'x') + "\nB=" + Repeat("$A", 30000), kFails}),
    RowName);

// Files written to a temporary folder and applied to this process's
// environment; every variable a test touches starts with kPrefix.
class LoadEnvFile : public testing::Test {
 protected:
  // Get and ClearPrefixed rely on this prefix. A variable set without it would outlive its test
  // and could change the outcome of later ones.
  static constexpr const char* kPrefix = "ENVFILE_TEST_";

  void SetUp() override {
    // The process id and the test's name keep test processes that run at the same time out of each
    // other's folders.
    dir_ = std::filesystem::temp_directory_path() /
           ("envfile_test_" + std::to_string(::getpid()) + "_" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    // Loading leaves existing variables alone, so one inherited from the calling shell would hide
    // the value from the file.
    ClearPrefixed();
  }
  void TearDown() override {
    ClearPrefixed();
    std::filesystem::remove_all(dir_);
  }

  // Replaces the file from any earlier call in the same test. Binary mode keeps the bytes as
  // given, and the temporary stream is closed at the end of its statement, so the file is complete
  // before the path is returned. LoadEnv looks for this same name in the working directory.
  std::string Write(const std::string& text) {
    std::string path = dir_ / ".env";
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // Takes the name without the prefix, and keeps an unset variable (nullopt) apart from one set to
  // the empty string.
  static std::optional<std::string> Get(const std::string& key) {
    const char* value = std::getenv((kPrefix + key).c_str());
    return value ? std::optional<std::string>(value) : std::nullopt;
  }

  std::filesystem::path dir_;

 private:
  static void ClearPrefixed() {
    std::vector<std::string> names;
    // Names are copied out first and removed afterwards, because unsetenv changes the very array
    // that this loop walks.
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view entry(*e);
      if (entry.starts_with(kPrefix)) names.emplace_back(entry.substr(0, entry.find('=')));
    }
    for (const auto& name : names) ::unsetenv(name.c_str());
  }
};

// A variable counts as existing once it is set, even to nothing, so the file's value for EMPTY is
// not applied.
TEST_F(LoadEnvFile, ExistingVariablesWinEvenWhenEmpty) {
  ::setenv("ENVFILE_TEST_SET", "outer", 1);
  ::setenv("ENVFILE_TEST_EMPTY", "", 1);
  std::string path = Write(
      "ENVFILE_TEST_SET=file\nENVFILE_TEST_EMPTY=file\nENVFILE_TEST_NEW=file\n"
      "ENVFILE_TEST_REF=${ENVFILE_TEST_SET}\n");

  EXPECT_FALSE(env::loadEnvFile(path));
  EXPECT_EQ(Get("SET"), "outer");
  EXPECT_EQ(Get("EMPTY"), "");
  EXPECT_EQ(Get("NEW"), "file");
  // References see the file's value, not the environment's.
  EXPECT_EQ(Get("REF"), "file");
}

TEST_F(LoadEnvFile, UnsettableKeysSkippedRestApplied) {
  // The suffix on the last piece makes the joined literal a std::string of full length; as a C
  // string the text would end at the first NUL.
  std::string path = Write(
      "=empty\nexport =empty\nENVFILE_TEST_CUT\0X=1\nENVFILE_TEST_NUL=a\0b\n"
      "ENVFILE_TEST_OK=1\n"s);

  // Skipping an entry is no failure: the call reports success and still goes on to the valid line
  // at the end.
  EXPECT_FALSE(env::loadEnvFile(path));
  EXPECT_EQ(Get("OK"), "1");
  // A NUL would have cut the key or value short and set something else.
  EXPECT_EQ(Get("CUT"), std::nullopt);
  // Cut at its NUL, the value would have arrived as "a".
  EXPECT_EQ(Get("NUL"), std::nullopt);
}

// The valid first line must stay unapplied, so the whole file has to be parsed before the first
// variable is set.
TEST_F(LoadEnvFile, FailureAppliesNothing) {
  // One text for each way to fail: no separator, a line over the limit, and too much expansion. In
  // the third no line is too long, as 3000 references of 15 bytes take 45,000 bytes, but they
  // would copy 3000 * 60,000 = 180,000,000 bytes, far past 16 MiB.
  for (const std::string& text : {
           "ENVFILE_TEST_A=1\nNO SEPARATOR\n"s,
           "ENVFILE_TEST_A=1\n" + std::string(70000, 'x'),
           "ENVFILE_TEST_A=1\nENVFILE_TEST_B=" + std::string(60000, 'x') +
               "\nENVFILE_TEST_C=" + Repeat("$ENVFILE_TEST_B", 3000),
       }) {
    EXPECT_TRUE(env::loadEnvFile(Write(text)));
    EXPECT_EQ(Get("A"), std::nullopt);
    EXPECT_EQ(Get("B"), std::nullopt);
  }
}

TEST_F(LoadEnvFile, UnreadableFilesFail) {
  // The system's own codes, beside the path in the message.
  errors::Error missing = env::loadEnvFile((dir_ / "missing").string());
  EXPECT_EQ(missing.Code(), boost::system::errc::no_such_file_or_directory);
  EXPECT_EQ(missing.Message(),
            "open " + (dir_ / "missing").string() + ": No such file or directory");
  // On Linux a directory can be opened for reading and fails only once it is read, so an error
  // after the open has to be reported too.
  EXPECT_EQ(env::loadEnvFile(dir_.string()).Code(), boost::system::errc::is_a_directory);
  // An endless line is cut off at the limit instead of read to the end.
  EXPECT_TRUE(env::loadEnvFile("/dev/zero"));
}

// Nothing is written to the folder, so there is no file to find. EXPECT_EXIT runs the block in a
// child process, which keeps the change of directory away from the other tests. Status 3 means
// that chdir failed, 4 that the error was a different one, and the pattern "^$" demands that
// nothing went to standard error.
TEST_F(LoadEnvFile, LoadEnvReturnsTheCauseAndPrintsNothing) {
  // The caller decides what to print and whether to exit (cmd/api's main:
  // one fixed line, status 1; tests/integration/startup_test.cpp).
  EXPECT_EXIT(
      {
        if (::chdir(dir_.c_str()) != 0) std::exit(3);
        errors::Error err = env::LoadEnv();
        std::exit(err.Code() == boost::system::errc::no_such_file_or_directory ? 0 : 4);
      },
      testing::ExitedWithCode(0), "^$");
}

// The variable is checked inside the child, because what LoadEnv sets there never reaches the
// parent's environment.
TEST_F(LoadEnvFile, LoadEnvReadsWorkingDirectory) {
  // Written before the child starts, which then finds the file by moving into the folder.
  Write("ENVFILE_TEST_CWD=yes\n");
  EXPECT_EXIT(
      {
        if (::chdir(dir_.c_str()) != 0) std::exit(3);
        bool ok = !env::LoadEnv() && Get("CWD") == "yes";
        std::exit(ok ? 0 : 4);
      },
      testing::ExitedWithCode(0), "^$");
}

}  // namespace
