/*
 * Drives a ResponseRecorder wrapped around a fake writer and compares what the recorder remembers
 * with what reached the writer. The table covers the status rules: the first final status is
 * recorded and later final ones are dropped, while interim ones pass through unrecorded. The
 * remaining tests cover short writes, flushing and the shared headers.
 */
#include <gtest/gtest.h>

#include <functional>
#include <ostream>

#include "internal/stages/response_recorder.hpp"
#include "tests/stages/fakes.hpp"

namespace {

using namespace testkit;

struct RecorderCase {
  const char* name;
  std::function<void(web::ResponseWriter&)> act;
  std::vector<int> passed;  // the statuses the wrapped writer was asked for
  // 0 means that no final status was seen, even if an interim one was passed on.
  int status;
  std::size_t body_bytes;
};

void PrintTo(const RecorderCase& c, std::ostream* os) {
  *os << c.name;
}

class RecorderTest : public ::testing::TestWithParam<RecorderCase> {};

TEST_P(RecorderTest, RecordsAndPassesOn) {
  const RecorderCase& c = GetParam();
  FakeWriter inner;
  stages::ResponseRecorder recorder(inner);
  c.act(recorder);
  // The recorder and the wrapped writer are compared separately, since an interim status must
  // reach the writer yet leave Status() alone.
  EXPECT_EQ(inner.calls, c.passed);
  EXPECT_EQ(recorder.Status(), c.status);
  EXPECT_EQ(recorder.BodyBytes(), c.body_bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, RecorderTest,
    ::testing::Values(
        RecorderCase{"Nothing", [](auto&) {}, {}, 0, 0},
        RecorderCase{"WriteRecords200First",
                     [](auto& w) {
                       // A body without a status implies 200, asked for once before the first
                       // bytes; the sizes then add up, 3 + 2 = 5.
                       w.Write("abc");
                       w.Write("de");
                     },
                     {200},
                     200,
                     5},
        RecorderCase{"FirstStatusWins",
                     [](auto& w) {
                       w.WriteHeader(404);
                       w.WriteHeader(500);
                       w.Write("x");
                     },
                     {404},
                     404,
                     1},
        RecorderCase{"InterimPassedNotRecorded",
                     [](auto& w) {
                       w.WriteHeader(100);
                       w.WriteHeader(103);
                       w.WriteHeader(204);
                     },
                     {100, 103, 204},
                     204,
                     0},
        RecorderCase{"InterimAfterFinalStillPassed",
                     [](auto& w) {
                       w.WriteHeader(200);
                       // Passed even after the final 200, yet the recorded status stays 200.
                       w.WriteHeader(100);
                     },
                     {200, 100},
                     200,
                     0},
        RecorderCase{"SwitchingProtocolsIsFinal",
                     [](auto& w) {
                       // The one 1xx status treated as final, so the 200 after it is dropped.
                       w.WriteHeader(101);
                       w.WriteHeader(200);
                     },
                     {101},
                     101,
                     0},
        RecorderCase{"InterimOnly", [](auto& w) { w.WriteHeader(100); }, {100}, 0, 0},
        RecorderCase{"EmptyWriteStillSendsStatus", [](auto& w) { w.Write(""); }, {200}, 200, 0}),
    [](const auto& info) { return info.param.name; });

// A writer that takes at most 2 bytes per call.
class ShortWriter : public FakeWriter {
 public:
  // Cuts the data before handing it on, so the count returned is that of the shortened piece.
  std::size_t Write(std::string_view data) override { return FakeWriter::Write(data.substr(0, 2)); }
};

TEST(Recorder, CountsBytesActuallyWritten) {
  ShortWriter inner;
  stages::ResponseRecorder recorder(inner);
  // Of the 5 bytes offered 2 are taken, and the recorder must return and count those 2, not the
  // size it was given.
  EXPECT_EQ(recorder.Write("hello"), 2u);
  EXPECT_EQ(recorder.BodyBytes(), 2u);
}

TEST(Recorder, OffersFlushOnlyWhenWrappedWriterDoes) {
  FakeWriter plain(false);
  stages::ResponseRecorder without(plain);
  EXPECT_EQ(without.AsFlusher(), nullptr);

  FakeWriter capable(true);
  stages::ResponseRecorder with(capable);
  // Asserted because the pointer is used right below.
  ASSERT_NE(with.AsFlusher(), nullptr);

  // Flushing sends the headers, so it records the 200 they carry.
  with.AsFlusher()->Flush();
  EXPECT_EQ(capable.flushes, 1);
  EXPECT_EQ(capable.sent, std::vector<int>{200});
  EXPECT_EQ(with.Status(), 200);
}

TEST(Recorder, HeadersAreTheWrappedWritersOwn) {
  FakeWriter inner;
  stages::ResponseRecorder recorder(inner);
  // Set through the recorder and read from the inner writer, which would miss it if the recorder
  // kept a copy.
  recorder.Header().Set("X-A", "1");
  EXPECT_EQ(inner.Header().Get("X-A"), "1");
}

}  // namespace
