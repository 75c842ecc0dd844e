#pragma once

#include <libpq-fe.h>

#include <memory>
#include <utility>
#include <vector>

#include "internal/context/context.hpp"
#include "internal/db/canceller.hpp"
#include "internal/db/options.hpp"
#include "internal/db/param.hpp"
#include "internal/db/result.hpp"
#include "internal/errors/error.hpp"

namespace db {

// How a statement ended on a connection.
struct ExecOutcome {
  Result result;
  errors::Error err;
  // The connection can no longer be used and must be closed.
  bool broken = false;
  // The statement fully reached the server, so it may have run: a broken
  // connection is only worth retrying elsewhere when this is false.
  bool sent = false;
  // Broken while the statement may still be running on the server (no
  // answer came, even to its cancel): the server session lives on until it
  // ends, so the connection must stay counted until it has settled.
  bool unsettled = false;
  // The statement is over, but the cancel sent for it has not completed
  // yet: the connection may be reused only once Settled.
  bool cancelPending = false;
};

// One PostgreSQL connection, driven through libpq's non-blocking calls so
// that every wait honours the caller's context: the socket is polled in
// short slices and the context checked between them.
class Conn {
 public:
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Opens a connection with exactly these options. The attempt is bounded by
  // the connect timeout and by the context.
  static std::pair<std::unique_ptr<Conn>, errors::Error> Open(const context::Context& ctx,
                                                              const Options& options,
                                                              Canceller& canceller);

  // Runs one statement with text parameters. When the context has a
  // deadline, the server is told to end the statement at it as well. When
  // the context ends first, the statement is cancelled through the
  // canceller and the context's error returned, unless the statement
  // completed all the same; the connection is fit for reuse only once the
  // cancel request has completed.
  ExecOutcome Exec(const context::Context& ctx, Canceller& canceller, const char* sql,
                   const std::vector<Param>& params);

  // Whether the connection still looks usable, judged without blocking: a
  // server that closed it (restart, idle timeout) has left an end of file or
  // an error to read.
  bool Alive();

  // After an outcome that was unsettled or had its cancel pending: whether
  // the statement has ended since (its answer read, or the connection lost)
  // and its cancel request has completed, judged without blocking.
  bool Settled();

  // Outside any transaction and with nothing pending: fit to be reused.
  bool Idle() const;

 private:
  explicit Conn(PGconn* conn) : conn_(conn) {}

  PGconn* conn_;
  bool running_ = false;  // given up with its statement unanswered
  std::shared_ptr<CancelTicket> pendingCancel_;
};

}  // namespace db
