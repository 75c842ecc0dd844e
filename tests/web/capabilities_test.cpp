// The writer's optional capability through a real connection: Flush sends
// what was written so far.
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "tests/support/exchange.hpp"

namespace {

using testkit::Exchange;
using namespace std::chrono_literals;

// The first part reaches the client while the handler still runs: it waits
// for the test to have read it before writing the rest.
TEST(Capabilities, FlushStreamsWhatWasWrittenSoFar) {
  struct Case {
    const char* version;
    const char* framing;  // the field that tells how the body ends
    bool closes;          // the body ends with the connection
  } cases[] = {
      {"HTTP/1.1", "Transfer-Encoding: chunked\r\n", false},
      // No chunked coding in HTTP/1.0: the end of the body is the close.
      {"HTTP/1.0", "Connection: close\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    std::promise<void> first_read;
    auto first_read_done = first_read.get_future();
    bool flusher = false;
    // Time for the test to read between the two parts.
    web::ServerOptions options = Exchange::FastOptions();
    options.write_timeout = 5s;
    Exchange exchange(
        [&](web::ResponseWriter& w, const web::Request&) {
          w.Write("first,");
          web::Flusher* f = w.AsFlusher();
          flusher = f != nullptr;
          if (f == nullptr) return;
          f->Flush();
          first_read_done.wait_for(5s);
          w.Write("second");
        },
        options);
    auto client = exchange.Connect();
    ASSERT_TRUE(client.Send(std::string("GET /stream ") + c.version + "\r\nHost: x\r\n\r\n"));
    std::string head = client.Read(300ms);
    first_read.set_value();
    ASSERT_TRUE(flusher);
    EXPECT_NE(head.find(c.framing), std::string::npos) << head;
    EXPECT_NE(head.find("first,"), std::string::npos) << head;
    EXPECT_EQ(head.find("second"), std::string::npos) << head;

    std::string all = head + client.Read(2s);
    // Only a close-delimited body needs the end of the connection to be read.
    auto response = testkit::ParseResponse(all, false, c.closes);
    ASSERT_TRUE(response) << all;
    EXPECT_EQ(response->first.result_int(), 200);
    EXPECT_EQ(response->first.body(), "first,second");
    EXPECT_EQ(response->second, all.size()) << "bytes after the response";
  }
}

}  // namespace
