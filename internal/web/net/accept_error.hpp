#pragma once

#include <cerrno>

namespace web::net {

// What the accept loop does after accept4 fails with err.
enum class AcceptAction {
  kWait,     // the queue is drained: wait until the socket is readable
  kNext,     // about one connection or a passing condition: take the next
  kBackOff,  // out of descriptors, memory or buffers for now: retry later
  kFatal,    // the listening socket itself is unusable: stop serving
};

// Errors about one connection or a passing condition never stop the server;
// any other is taken to mean the listening socket is unusable (EBADF,
// ENOTSOCK, EINVAL), where retrying would only spin.
constexpr AcceptAction AcceptErrorAction(int err) {
  if (err == EAGAIN || err == EWOULDBLOCK) return AcceptAction::kWait;
  switch (err) {
    case EINTR:
    case ECONNABORTED:
    case ECONNRESET:
    case ETIMEDOUT:
    case EPROTO:
    case EPERM:  // refused by a firewall rule or a security module
    // Linux hands network errors pending on the new connection to accept.
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return AcceptAction::kNext;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ENOSR:
      return AcceptAction::kBackOff;
    default:
      return AcceptAction::kFatal;
  }
}

}  // namespace web::net
