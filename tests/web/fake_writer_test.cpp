// The tests' FakeWriter against the server's own writer: the same calls give
// the client the same statuses and body, so tests of stages run on the fake
// see what a client would.
#include "tests/support/fake_writer.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/exchange.hpp"

namespace {

using namespace std::chrono_literals;

// Steps of a handler: a status for WriteHeader, 0 for Write("body").
using Steps = std::vector<int>;

void Act(web::ResponseWriter& w, const Steps& steps) {
  try {
    for (int step : steps) {
      if (step == 0) {
        w.Write("body");
      } else {
        w.WriteHeader(step);
      }
    }
  } catch (const std::invalid_argument&) {
    w.Write("refused");
  }
}

TEST(FakeWriter, SendsWhatTheServersWriterSends) {
  struct Case {
    const char* name;
    Steps steps;
    std::vector<int> sent;  // the statuses the client gets, interim ones first
    std::string body;
  } cases[] = {
      {"NothingWritten", {}, {200}, ""},
      {"WriteSends200", {0, 0}, {200}, "bodybody"},
      {"InterimThenFinal", {100, 103, 201, 0}, {100, 103, 201}, "body"},
      {"InterimAgain", {103, 103, 0}, {103, 103, 200}, "body"},
      {"FirstFinalWins", {404, 500, 0}, {404}, "body"},
      {"InterimAfterFinalIgnored", {200, 100, 0}, {200}, "body"},
      {"NoBodyFor204", {204, 0}, {204}, ""},
      {"NoBodyFor304", {304, 0}, {304}, ""},
      {"OutOfRangeRefused", {99, 0}, {200}, "refused"},
      {"AboveRangeRefused", {1000}, {200}, "refused"},
      {"OutOfRangeAfterFinalIgnored", {202, 1000, 0}, {202}, "body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::Exchange exchange(
        [&](web::ResponseWriter& w, const web::Request&) { Act(w, c.steps); });
    auto client = exchange.Connect();
    ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    // The connection closes after the final response.
    auto responses = client.ReadResponses(std::numeric_limits<std::size_t>::max(), false, 2s);
    ASSERT_TRUE(client.Closed());
    ASSERT_FALSE(responses.empty());
    std::vector<int> real;
    for (const auto& r : responses) real.push_back(r.result_int());
    EXPECT_EQ(real, c.sent);
    EXPECT_EQ(responses.back().body(), c.body);

    testkit::FakeWriter fake;
    Act(fake, c.steps);
    std::vector<int> faked = fake.sent;
    if (fake.final_status == 0) faked.push_back(fake.ClientStatus());
    EXPECT_EQ(faked, c.sent);
    EXPECT_EQ(fake.body, c.body);
  }
}

}  // namespace
