// The deadline value at its edges, and contexts that carry one.
#include "internal/context/deadline.hpp"

#include <gtest/gtest.h>

#include "internal/context/context.hpp"

namespace {

using namespace std::chrono_literals;
using context::Clock;
using context::Deadline;

const Clock::time_point kNow = Clock::time_point(1000h);

struct EdgeCase {
  const char* name;
  Deadline deadline;
  bool set;
  bool expired;          // at now
  Clock::duration left;  // at now
  Clock::time_point when;
  Clock::time_point now = kNow;
};

TEST(Deadline, Edges) {
  const EdgeCase cases[] = {
      {"none", Deadline(), false, false, Clock::duration::max(), Clock::time_point::max()},
      {"at max is none", Deadline::At(Clock::time_point::max()), false, false,
       Clock::duration::max(), Clock::time_point::max()},
      {"future", Deadline::After(5s, kNow), true, false, 5s, kNow + 5s},
      {"now", Deadline::After(0s, kNow), true, true, 0s, kNow},
      {"past", Deadline::At(kNow - 1ns), true, true, 0s, kNow - 1ns},
      {"negative timeout", Deadline::After(-3s, kNow), true, true, 0s, kNow - 3s},
      // Too far for the clock: no deadline, not one that wrapped into the past.
      {"far future", Deadline::After(Clock::duration::max(), kNow), false, false,
       Clock::duration::max(), Clock::time_point::max()},
      {"far past", Deadline::After(Clock::duration::min(), Clock::time_point(-1ns)), true, true, 0s,
       Clock::time_point::min()},
      // Set, yet further than a duration reaches from a clock at its start.
      {"set, left saturates", Deadline::At(Clock::time_point::max() - 1ns), true, false,
       Clock::duration::max(), Clock::time_point::max() - 1ns, Clock::time_point::min()},
  };
  for (const EdgeCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.deadline.IsSet(), c.set);
    EXPECT_EQ(c.deadline.Expired(c.now), c.expired);
    EXPECT_EQ(c.deadline.Left(c.now), c.left);
    EXPECT_EQ(c.deadline.When(), c.when);
  }
  // A deadline never expires before its time point, and always at it.
  EXPECT_FALSE(Deadline::At(kNow).Expired(kNow - 1ns));
  EXPECT_TRUE(Deadline::At(kNow).Expired(kNow));
}

TEST(Deadline, EarlierOfTwo) {
  const Deadline none, soon = Deadline::At(kNow + 1s), later = Deadline::At(kNow + 2s);
  EXPECT_EQ(Earlier(none, none), none);
  EXPECT_EQ(Earlier(none, later), later);
  EXPECT_EQ(Earlier(later, none), later);
  EXPECT_EQ(Earlier(soon, later), soon);
  EXPECT_EQ(Earlier(later, soon), soon);
}

// A context's deadline is the earliest along the chain; a timeout too long
// for the clock leaves the context live rather than expired at once.
TEST(Deadline, ContextsKeepTheEarliest) {
  const context::Context& root = context::Context::Background();
  context::WithDeadline forever(root, Clock::duration::max());
  EXPECT_EQ(forever.Err(), "");
  EXPECT_FALSE(forever.Done());

  context::WithDeadline soon(root, 1h);
  context::WithDeadline longer(soon, Clock::duration::max());
  EXPECT_EQ(longer.Deadline(), soon.Deadline());
  EXPECT_EQ(longer.Err(), "");

  context::WithDeadline passed(longer, -1ns);
  EXPECT_EQ(passed.Err(), context::kDeadlineExceeded);
  context::WithCancel below(passed);
  EXPECT_EQ(below.Deadline(), passed.Deadline());
  EXPECT_EQ(below.Err(), context::kDeadlineExceeded);
}

}  // namespace
