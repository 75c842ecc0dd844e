#include "internal/db/conn.hpp"

#include <poll.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>

#include "internal/db/connect_error.hpp"
#include "internal/db/sqlstate.hpp"
#include "internal/task/wait.hpp"

namespace db {

namespace {

using Clock = context::Clock;
using namespace std::chrono_literals;

// Longest sleep between two looks at the context, which has no wake-up hook.
constexpr auto kSlice = 50ms;
// How long a cancelled statement may take to answer before its connection
// is given up.
constexpr auto kCancelGrace = 1s;
// A path that can never exist (a file below /dev/null): tells libpq "no such
// file" where it would otherwise fall back to files of its own choosing.
constexpr const char* kNoFile = "/dev/null/none";

// libpq's messages span lines (a hint, one part per address tried); a log
// line must not.
std::string OneLine(std::string_view text) {
  std::string out;
  bool space = false, newline = false;
  for (char c : text) {
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      space = !out.empty();
      newline = newline || c == '\n';
    } else {
      if (space) out += newline ? "; " : " ";
      space = newline = false;
      out.push_back(c);
    }
  }
  return out;
}

std::string EscapeOption(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == ' ' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Settings set by one statement once connected instead of in the start-up
// "options" parameter, which connection poolers refuse (PgBouncer: "unsupported
// startup parameter: options"), while libpq can send no other parameter of
// our choosing. The date style and time zone are reported by the server, so a
// pooler in transaction mode tracks them per client and sets them again on
// whichever server connection serves the client next. A pooler does not
// track extra_float_digits: it stays on the server connection that ran the
// statement, which changes nothing readable, since PostgreSQL 12 and later
// print floats exactly for every value of 1 or more (the default is 1) and
// no store reads floats.
bool SetOnceConnected(std::string_view key) {
  return key == "datestyle" || key == "timezone" || key == "extra_float_digits";
}

// Keyword/value arrays for libpq, with every keyword whose environment
// variable libpq would read given explicitly, so only our rules apply.
class ConnParams {
 public:
  explicit ConnParams(const Options& o) {
    Add("host", o.host);
    Add("port", o.port);
    Add("user", o.user);
    Add("dbname", o.dbname);
    if (!o.password.empty()) Add("password", o.password);
    Add("passfile", kNoFile);  // the password file was read already
    Add("sslmode", o.sslmode);
    Add("sslrootcert", o.sslrootcert.empty() ? kNoFile : o.sslrootcert);
    Add("sslcert", o.sslcert.empty() ? kNoFile : o.sslcert);
    Add("sslkey", o.sslkey.empty() ? kNoFile : o.sslkey);
    Add("sslcrl", kNoFile);
    Add("sslcrldir", kNoFile);
    Add("sslsni", o.sslsni);
    Add("sslcompression", "0");
    Add("ssl_min_protocol_version", "TLSv1.2");
    Add("ssl_max_protocol_version", "TLSv1.3");
    Add("gssencmode", "disable");
    Add("channel_binding", "prefer");
    Add("target_session_attrs", "any");
    Add("connect_timeout", "0");  // bounded by Open itself
    Add("client_encoding", "UTF8");
    if (!o.applicationName.empty()) Add("application_name", o.applicationName);
    // libpq sends "options" only when it is not empty, so with no settings
    // of the caller's own the start-up message carries none.
    std::string options = o.options;
    for (const auto& [key, value] : o.runtimeParams) {
      if (SetOnceConnected(key)) continue;
      if (!options.empty()) options += ' ';
      options += "-c " + EscapeOption(key) + "=" + EscapeOption(value);
    }
    Add("options", options);
  }

  const char* const* Keywords() {
    Finish();
    return keyword_ptrs_.data();
  }
  const char* const* Values() {
    Finish();
    return value_ptrs_.data();
  }

 private:
  void Add(const char* key, std::string value) {
    keywords_.emplace_back(key);
    values_.push_back(std::move(value));
  }
  void Finish() {
    if (!keyword_ptrs_.empty()) return;
    for (std::size_t i = 0; i < keywords_.size(); ++i) {
      keyword_ptrs_.push_back(keywords_[i].c_str());
      value_ptrs_.push_back(values_[i].c_str());
    }
    keyword_ptrs_.push_back(nullptr);
    value_ptrs_.push_back(nullptr);
  }

  std::vector<std::string> keywords_, values_;
  std::vector<const char*> keyword_ptrs_, value_ptrs_;
};

// What is set by a statement once connected: the settings above, and those
// of the options that libpq overrides. libpq puts PGDATESTYLE, PGTZ and
// PGGEQO into the start-up message by itself, after the options, so they
// would win over a value that the connection string gave.
std::vector<std::pair<std::string, std::string>> SettingsAfterStartUp(const Options& o) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [key, value] : o.runtimeParams) {
    if (SetOnceConnected(key)) out.emplace_back(key, value);
  }
  const char* sent = std::getenv("PGGEQO");
  auto wanted = o.runtimeParams.find("geqo");
  if (sent != nullptr && strcasecmp(sent, "default") != 0 && wanted != o.runtimeParams.end() &&
      !wanted->second.empty() && wanted->second != sent) {
    out.emplace_back("geqo", wanted->second);
  }
  return out;
}

// One round trip for all of them: SELECT set_config($1, $2, false), ...
std::pair<std::string, std::vector<Param>> SetConfigStatement(
    const std::vector<std::pair<std::string, std::string>>& settings) {
  std::string sql = "SELECT ";
  std::vector<Param> params;
  for (const auto& [key, value] : settings) {
    if (!params.empty()) sql += ", ";
    sql += "set_config($" + std::to_string(params.size() + 1) + ", $" +
           std::to_string(params.size() + 2) + ", false)";
    params.emplace_back(key);
    params.emplace_back(value);
  }
  return {std::move(sql), std::move(params)};
}

// Waits until the socket is ready for the events, or until the time, or at
// most one slice, so that a context canceled meanwhile is noticed. Returns
// the events seen (0 when none), -1 when the task waiting is being ended. On
// a request task the event loop goes on meanwhile.
int WaitSocket(int fd, short events, Clock::time_point until) {
  return task::WaitFd(fd, events, std::min(until, Clock::now() + kSlice));
}

Clock::time_point DeadlineOf(const context::Context& ctx) {
  return ctx.Deadline().value_or(Clock::time_point::max());
}

errors::Error ServerError(const PGresult* r) {
  const char* severity = PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
  const char* message = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  const char* code = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  if (message == nullptr) return errors::Error(OneLine(PQresultErrorMessage(r)));
  std::string out = severity != nullptr ? std::string(severity) + ": " : "";
  out += message;
  if (code == nullptr) return errors::Error(std::move(out));
  out += std::string(" (SQLSTATE ") + code + ")";
  return errors::Error(std::move(out), code);
}

bool IsCancelled(const PGresult* r) {
  const char* code = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  return code != nullptr && std::string_view(code) == kQueryCanceled;
}

void IgnoreNotice(void*, const char*) {}

}  // namespace

Conn::~Conn() {
  PQfinish(conn_);
}

std::pair<std::unique_ptr<Conn>, errors::Error> Conn::Open(const context::Context& ctx,
                                                           const Options& options,
                                                           Canceller& canceller) {
  auto fail = [&](std::string_view cause) {
    return std::pair<std::unique_ptr<Conn>, errors::Error>{nullptr, ConnectError(options, cause)};
  };
  if (auto err = ctx.Err(); !err.empty()) return fail(err);

  ConnParams params(options);
  PGconn* raw = PQconnectStartParams(params.Keywords(), params.Values(), 0);
  if (raw == nullptr) return fail("out of memory");
  std::unique_ptr<Conn> conn(new Conn(raw, options.prepareStatements));
  if (PQstatus(raw) == CONNECTION_BAD) return fail(OneLine(PQerrorMessage(raw)));

  Clock::time_point limit = DeadlineOf(ctx);
  bool timed = false;
  if (options.connectTimeoutSeconds > 0) {
    auto bound = Clock::now() + std::chrono::seconds(options.connectTimeoutSeconds);
    if (bound < limit) {
      limit = bound;
      timed = true;
    }
  }
  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  while (state != PGRES_POLLING_OK) {
    if (state == PGRES_POLLING_FAILED) return fail(OneLine(PQerrorMessage(raw)));
    short want = state == PGRES_POLLING_READING ? POLLIN : POLLOUT;
    int seen = WaitSocket(PQsocket(raw), want, limit);
    if (seen < 0) return fail(context::kCanceled);
    if (seen == 0) {
      if (auto err = ctx.Err(); !err.empty()) return fail(err);
      if (timed && Clock::now() >= limit) return fail("timeout expired");
      continue;
    }
    state = PQconnectPoll(raw);
  }

  PQsetNoticeProcessor(raw, IgnoreNotice, nullptr);
  if (PQsetnonblocking(raw, 1) != 0) return fail(OneLine(PQerrorMessage(raw)));
  if (auto settings = SettingsAfterStartUp(options); !settings.empty()) {
    auto [sql, params] = SetConfigStatement(settings);
    // Run once per connection: not worth preparing.
    auto out = conn->Exec(ctx, canceller, sql.c_str(), params, /*prepare=*/false);
    if (out.err) return fail(out.err.Message());
  }
  return {std::move(conn), errors::Error{}};
}

ExecOutcome Conn::Exec(const context::Context& ctx, Canceller& canceller, const char* sql,
                       const std::vector<Param>& params) {
  return Exec(ctx, canceller, sql, params, prepare_);
}

ExecOutcome Conn::Exec(const context::Context& ctx, Canceller& canceller, const char* sql,
                       const std::vector<Param>& params, bool prepare) {
  ExecOutcome out;
  std::vector<const char*> values;
  values.reserve(params.size());
  for (std::size_t i = 0; i < params.size(); ++i) {
    const Param& p = params[i];
    if (p && p->find('\0') != std::string::npos) {
      out.err = errors::Error("parameter $" + std::to_string(i + 1) + " holds a NUL byte");
      return out;
    }
    values.push_back(p ? p->c_str() : nullptr);
  }
  const int n = static_cast<int>(values.size());
  auto unnamed = [&] {
    return PQsendQueryParams(conn_, sql, n, nullptr, values.data(), nullptr, nullptr, 0);
  };
  if (!prepare) return Roundtrip(ctx, canceller, unnamed);

  bool fresh = prepared_.find(sql) == prepared_.end();
  const std::string* name = Prepared(ctx, canceller, sql, n, out);
  if (out.err) return out;
  if (name == nullptr) return Roundtrip(ctx, canceller, unnamed);
  auto execute = [&] {
    return PQsendQueryPrepared(conn_, name->c_str(), n, values.data(), nullptr, nullptr, 0);
  };
  out = Roundtrip(ctx, canceller, execute);
  // The server forgot the statement (DISCARD ALL, or a changed table made
  // its plan's result type stale): prepared again, once, unless it failed
  // inside a transaction, which the failure has ended.
  std::string_view code = out.err.SqlState();
  if (!fresh && !out.broken && (code == kInvalidStatementName || code == kFeatureNotSupported) &&
      Idle()) {
    std::string stale = "DEALLOCATE " + *name;
    prepared_.erase(sql);
    if (code == kFeatureNotSupported) {
      Roundtrip(ctx, canceller, [&] { return PQsendQuery(conn_, stale.c_str()); });
    }
    ExecOutcome again;
    name = Prepared(ctx, canceller, sql, n, again);
    if (again.err) return again;
    if (name == nullptr) return Roundtrip(ctx, canceller, unnamed);
    out = Roundtrip(ctx, canceller, execute);
  }
  return out;
}

const std::string* Conn::Prepared(const context::Context& ctx, Canceller& canceller,
                                  const char* sql, int params, ExecOutcome& failed) {
  if (auto it = prepared_.find(sql); it != prepared_.end()) return &it->second;
  if (prepared_.size() >= kMaxPrepared) return nullptr;
  std::string name = "api_" + std::to_string(++statements_made_);
  ExecOutcome made = Roundtrip(
      ctx, canceller, [&] { return PQsendPrepare(conn_, name.c_str(), sql, params, nullptr); });
  if (made.err) {
    failed = std::move(made);
    return nullptr;
  }
  return &prepared_.emplace(sql, std::move(name)).first->second;
}

template <class Send>
ExecOutcome Conn::Roundtrip(const context::Context& ctx, Canceller& canceller, Send&& send) {
  ExecOutcome out;
  if (auto err = ctx.Err(); !err.empty()) {
    out.err = errors::Error(std::string(err));
    return out;
  }

  auto broken = [&](std::string cause) {
    out.broken = true;
    out.err = errors::Error(std::move(cause));
    return std::move(out);
  };
  if (send() == 0) return broken(OneLine(PQerrorMessage(conn_)));
  const Clock::time_point deadline = DeadlineOf(ctx);
  for (;;) {
    int flushed = PQflush(conn_);
    if (flushed == 0) break;
    if (flushed < 0) return broken(OneLine(PQerrorMessage(conn_)));
    // Part of the statement is still unsent: the connection cannot be used
    // for anything else, so an ended context gives it up.
    int seen = WaitSocket(PQsocket(conn_), POLLIN | POLLOUT, deadline);
    if (seen < 0) return broken(std::string(context::kCanceled));
    if ((seen & POLLIN) != 0 && PQconsumeInput(conn_) == 0) {
      return broken(OneLine(PQerrorMessage(conn_)));
    }
    if (auto err = ctx.Err(); !err.empty()) return broken(std::string(err));
  }
  out.sent = true;

  std::string ctx_err;  // set once a cancel was asked for
  Clock::time_point give_up{};
  PGresult* failed = nullptr;
  PGresult* last = nullptr;
  for (;;) {
    while (PQisBusy(conn_) != 0) {
      if (ctx_err.empty()) {
        if (auto err = ctx.Err(); !err.empty()) {
          ctx_err = err;
          canceller.Request(conn_);
          give_up = Clock::now() + kCancelGrace;
        }
      } else if (Clock::now() >= give_up) {
        PQclear(failed);
        PQclear(last);
        return broken(ctx_err);
      }
      if (WaitSocket(PQsocket(conn_), POLLIN, ctx_err.empty() ? deadline : give_up) < 0) {
        PQclear(failed);
        PQclear(last);
        return broken(std::string(context::kCanceled));
      }
      if (PQconsumeInput(conn_) == 0) {
        PQclear(failed);
        PQclear(last);
        return broken(ctx_err.empty() ? OneLine(PQerrorMessage(conn_)) : ctx_err);
      }
    }
    PGresult* r = PQgetResult(conn_);
    if (r == nullptr) break;
    ExecStatusType status = PQresultStatus(r);
    if ((status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE ||
         status == PGRES_NONFATAL_ERROR) &&
        failed == nullptr) {
      failed = r;
    } else {
      PQclear(last);
      last = r;
    }
  }

  if (!ctx_err.empty()) {
    // Only a statement that ended by the cancel is known to have used it up;
    // otherwise the request may still be on its way and could cancel the
    // next statement on this connection.
    bool consumed = failed != nullptr && IsCancelled(failed);
    PQclear(failed);
    PQclear(last);
    out.broken = !consumed;
    out.err = errors::Error(ctx_err);
    return out;
  }
  if (PQstatus(conn_) == CONNECTION_BAD) out.broken = true;
  if (failed != nullptr) {
    out.err = ServerError(failed);
    PQclear(failed);
    PQclear(last);
    return out;
  }
  out.result = Result(last);
  return out;
}

bool Conn::Alive() {
  // A few rounds: the server's last message and its end of file may arrive
  // separately, and only the end of file marks the connection dead.
  for (int round = 0; round < 4; ++round) {
    if (PQstatus(conn_) != CONNECTION_OK) return false;
    // Peeked without waiting: this runs on event loops.
    char byte;
    ssize_t peeked = ::recv(PQsocket(conn_), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
    if (PQconsumeInput(conn_) == 0) return false;
    while (PGnotify* n = PQnotifies(conn_)) PQfreemem(n);
  }
  return PQstatus(conn_) == CONNECTION_OK;
}

bool Conn::Idle() const {
  return PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) == PQTRANS_IDLE;
}

}  // namespace db
