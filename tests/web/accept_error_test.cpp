#include "internal/web/net/accept_error.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using web::net::AcceptAction;

const char* Name(AcceptAction a) {
  switch (a) {
    case AcceptAction::kWait:
      return "wait";
    case AcceptAction::kNext:
      return "next";
    case AcceptAction::kBackOff:
      return "back off";
    case AcceptAction::kFatal:
      return "fatal";
  }
  return "?";
}

TEST(AcceptErrorAction, OnlyAnUnusableListeningSocketStopsTheServer) {
  struct Case {
    int err;
    AcceptAction want;
  } cases[] = {
      {EAGAIN, AcceptAction::kWait},
      {EWOULDBLOCK, AcceptAction::kWait},
      // The connection at the head of the queue failed, or a signal came.
      {EINTR, AcceptAction::kNext},
      {ECONNABORTED, AcceptAction::kNext},
      {ECONNRESET, AcceptAction::kNext},
      {ETIMEDOUT, AcceptAction::kNext},
      {EPROTO, AcceptAction::kNext},
      {EPERM, AcceptAction::kNext},
      // Network errors pending on the new connection, which Linux reports
      // through accept.
      {ENETDOWN, AcceptAction::kNext},
      {ENOPROTOOPT, AcceptAction::kNext},
      {EHOSTDOWN, AcceptAction::kNext},
      {ENONET, AcceptAction::kNext},
      {EHOSTUNREACH, AcceptAction::kNext},
      {EOPNOTSUPP, AcceptAction::kNext},
      {ENETUNREACH, AcceptAction::kNext},
      // Resources that come back as connections close.
      {EMFILE, AcceptAction::kBackOff},
      {ENFILE, AcceptAction::kBackOff},
      {ENOBUFS, AcceptAction::kBackOff},
      {ENOMEM, AcceptAction::kBackOff},
      {ENOSR, AcceptAction::kBackOff},
      // The listening socket is gone or was never one: retrying cannot help.
      {EBADF, AcceptAction::kFatal},
      {ENOTSOCK, AcceptAction::kFatal},
      {EINVAL, AcceptAction::kFatal},
      {EFAULT, AcceptAction::kFatal},
      {0, AcceptAction::kFatal},
      {-1, AcceptAction::kFatal},
      {100000, AcceptAction::kFatal},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(Name(web::net::AcceptErrorAction(c.err)), Name(c.want))
        << c.err << " " << std::strerror(c.err);
  }
}

}  // namespace
