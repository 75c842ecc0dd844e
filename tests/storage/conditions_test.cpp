// What each layer's codes mean to whoever answers a client: every code
// compares equal to one condition at most, and to no other.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "internal/db/error_fields.hpp"
#include "internal/db/sqlstate.hpp"
#include "internal/errors/client_facing.hpp"
#include "internal/errors/condition.hpp"
#include "internal/errors/error.hpp"
#include "internal/storage/errors.hpp"

namespace {

using errors::Condition;

boost::system::error_code Sqlstate(const char* text) {
  return db::SqlstateCode(text);
}

TEST(Conditions, EachCodeMeansItsConditionAndNoOther) {
  struct Case {
    boost::system::error_code code;
    std::optional<Condition> condition;
  };
  const Case cases[] = {
      {errors::Errc::kDeadlineExceeded, Condition::kTimeout},
      {errors::Errc::kCanceled, Condition::kCanceled},
      {errors::Errc::kOffloadQueueFull, Condition::kUnavailable},
      {errors::Errc::kOffloadStopped, Condition::kUnavailable},
      {errors::Errc::kConnectFailed, Condition::kUnavailable},
      {errors::Errc::kBadConnection, Condition::kUnavailable},
      // It may have committed: trying again is the caller's decision.
      {errors::Errc::kOutcomeUnknown, std::nullopt},
      {errors::Errc::kStatementFailed, std::nullopt},
      {errors::Errc::kHashingFailed, std::nullopt},

      {Sqlstate("53300"), Condition::kUnavailable},  // too many connections
      {Sqlstate("57P01"), Condition::kUnavailable},  // admin shutdown
      {Sqlstate("57P02"), Condition::kUnavailable},  // crash shutdown
      {Sqlstate("57P03"), Condition::kUnavailable},  // cannot connect now
      {Sqlstate("08000"), Condition::kUnavailable},  // class 08, first and last
      {Sqlstate("08006"), Condition::kUnavailable},
      {Sqlstate("08P01"), Condition::kUnavailable},
      {Sqlstate("08ZZZ"), Condition::kUnavailable},
      {Sqlstate("07ZZZ"), std::nullopt},  // the classes beside it
      {Sqlstate("09000"), std::nullopt},
      {Sqlstate("57014"), std::nullopt},  // query canceled: by whom, the caller knows
      {Sqlstate("57000"), std::nullopt},
      {Sqlstate("53000"), std::nullopt},
      {Sqlstate("23505"), std::nullopt},
      {Sqlstate("23503"), std::nullopt},
      // Packed to a condition's own number: still a SQLSTATE, not that
      // condition.
      {Sqlstate("00001"), std::nullopt},
      // A server error that names its table maps as its SQLSTATE does.
      {db::SqlstateCodeWithFields(Sqlstate("57P01"), {"", "users", ""}), Condition::kUnavailable},
      {db::SqlstateCodeWithFields(Sqlstate("23505"), {"users_email_key", "users", ""}),
       std::nullopt},

      {storage::Errc::kUsernameTaken, Condition::kConflict},
      {storage::Errc::kEmailTaken, Condition::kConflict},
      {storage::Errc::kUnknownAuthor, Condition::kInvalidInput},
      {storage::Errc::kNotFound, Condition::kNotFound},
      // Same numbers, other categories: nothing in common.
      {{1, boost::system::system_category()}, std::nullopt},
      {{1, boost::system::generic_category()}, std::nullopt},
  };
  constexpr Condition kEvery[] = {Condition::kNotFound,     Condition::kConflict,
                                  Condition::kInvalidInput, Condition::kUnavailable,
                                  Condition::kTimeout,      Condition::kCanceled};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.code.category().name()) + " " + c.code.message());
    ASSERT_TRUE(c.code.failed());
    for (Condition condition : kEvery) {
      EXPECT_EQ(c.code == condition, c.condition == condition)
          << errors::make_error_condition(condition).message();
      // The error a caller holds compares as its code does.
      EXPECT_EQ(errors::Error(c.code, "x").Code() == condition, c.condition == condition);
    }
  }
}

// The storage codes are told apart from each other and from the database's,
// and a client may learn which it met.
TEST(Conditions, StorageCodesAreTheirOwn) {
  EXPECT_NE(boost::system::error_code(storage::Errc::kUsernameTaken),
            boost::system::error_code(storage::Errc::kEmailTaken));
  EXPECT_NE(boost::system::error_code(storage::Errc::kUsernameTaken),
            db::Sqlstate::kUniqueViolation);
  EXPECT_EQ(db::SqlstateText(storage::Errc::kUsernameTaken), "");
  EXPECT_EQ(errors::Error(storage::Errc::kEmailTaken).Message(), "e-mail taken");
  // A client is told which, in words of its own.
  const auto* facing = dynamic_cast<const errors::ClientFacing*>(&storage::Category());
  ASSERT_NE(facing, nullptr);
  EXPECT_EQ(facing->ClientCode(static_cast<int>(storage::Errc::kUsernameTaken)), "username_taken");
  EXPECT_EQ(facing->ClientCode(static_cast<int>(storage::Errc::kEmailTaken)), "email_taken");
  EXPECT_EQ(facing->ClientCode(static_cast<int>(storage::Errc::kUnknownAuthor)), "unknown_user");
  EXPECT_EQ(facing->ClientCode(0), "");
}

}  // namespace
