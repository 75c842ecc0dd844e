#include "internal/db/conn.hpp"

#include <openssl/ssl.h>
#include <poll.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/container/small_vector.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

#include "internal/db/connect_error.hpp"
#include "internal/db/error_fields.hpp"
#include "internal/db/lookup.hpp"
#include "internal/db/sqlstate.hpp"
#include "internal/logs/line_writer.hpp"
#include "internal/task/wait.hpp"

namespace db {

namespace {

using Clock = context::Clock;
using namespace std::chrono_literals;

// How long a cancelled statement may take to answer, counted from its cancel
// and from its server-side bound, before its connection is given up.
constexpr auto kCancelGrace = 1s;
// How long a statement's caller waits for its cancel request to complete
// before the connection is left to complete it in the pool.
constexpr auto kCancelWait = 100ms;
// The bound sent in front of a statement with a deadline, for the
// statement's transaction only: the server works out the time left from the
// deadline on its own clock (or takes the time left when it was sent, if
// less) and refuses a time left of zero or less, which ends the pipeline
// before the statement starts. So a statement held on its way (a paused
// pooler, a stalled network) never starts after its caller's deadline, and
// one that starts in time is ended by the server at that deadline.
// It returns no column and no row, which spares both ends a row to send and
// read.
constexpr const char* kDeadlineBoundSql =
    "SELECT FROM (SELECT least($2::int8, ceil(($1::float8 - date_part('epoch', "
    "clock_timestamp())) * 1000)::int8) AS ms) AS left_ms WHERE set_config('statement_timeout', "
    "CASE WHEN ms > 0 THEN ms::text ELSE 'past the deadline' END, true) IS NULL";
// Inside a transaction block, a statement without a deadline gets the
// session's default back: an earlier statement's bound lasts as long as the
// transaction.
constexpr const char* kTransactionDefaultTimeoutSql =
    "SELECT set_config('statement_timeout', reset_val, true) FROM pg_settings "
    "WHERE name = 'statement_timeout'";
// statement_timeout takes at most INT_MAX milliseconds (24 days): a
// deadline further off needs no bound from the server.
constexpr std::chrono::milliseconds kLongestBound{std::numeric_limits<int>::max()};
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

// The hosts libpq is to try, in order: each host name stands once per address
// found for it, with that address as its hostaddr, so libpq connects by
// address and keeps the name for TLS verification; socket directories and
// addresses stand as they are (an empty hostaddr).
struct Targets {
  std::string host, hostaddr, port;
};

// Looks the host names up, each bounded by until. Fails when no host is
// left to try; a lookup that the time cut short says so in timed_out.
errors::Result<Targets> LookUpTargets(const Options& o, Clock::time_point until,
                                      const context::Context& ctx, bool& timed_out) {
  Targets t;
  auto hosts = SplitList(o.host);
  auto ports = SplitList(o.port);
  bool any_name = std::any_of(hosts.begin(), hosts.end(),
                              [](const std::string& h) { return !IsSocketDirOrAddress(h); });
  if (!any_name || (ports.size() != 1 && ports.size() != hosts.size())) {
    return Targets{o.host, "", o.port};  // nothing to look up, or libpq's error to give
  }
  std::string error;
  int entries = 0;
  auto add = [&](const std::string& host, const std::string& addr, const std::string& port) {
    if (entries++ > 0) {
      t.host += ',';
      t.hostaddr += ',';
      t.port += ',';
    }
    t.host += host;
    t.hostaddr += addr;
    t.port += port;
  };
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    const std::string& port = ports.size() == 1 ? ports[0] : ports[i];
    if (IsSocketDirOrAddress(hosts[i])) {
      add(hosts[i], "", port);
      continue;
    }
    HostAddresses found = LookUpHost(hosts[i], until, ctx);
    if (found.timed_out) {
      timed_out = true;
      return errors::Error(errors::Errc::kConnectFailed, "timeout expired");
    }
    if (!found.error.empty()) {
      error = found.error;
      continue;
    }
    for (const auto& addr : found.addresses) add(hosts[i], addr, port);
  }
  if (entries == 0) return errors::Error(errors::Errc::kConnectFailed, error);
  if (t.hostaddr.find_first_not_of(',') == std::string::npos) t.hostaddr.clear();
  return t;
}

// Keyword/value arrays for libpq, with every keyword whose environment
// variable libpq would read given explicitly, so only our rules apply.
class ConnParams {
 public:
  ConnParams(const Options& o, const Targets& t) {
    Add("host", t.host);
    if (!t.hostaddr.empty()) Add("hostaddr", t.hostaddr);
    Add("port", t.port);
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
    if (!o.application_name.empty()) Add("application_name", o.application_name);
    // libpq sends "options" only when it is not empty, so with no settings
    // of the caller's own the start-up message carries none.
    std::string options = o.options;
    for (const auto& [key, value] : o.runtime_params) {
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
  for (const auto& [key, value] : o.runtime_params) {
    if (SetOnceConnected(key)) out.emplace_back(key, value);
  }
  const char* sent = std::getenv("PGGEQO");
  auto wanted = o.runtime_params.find("geqo");
  if (sent != nullptr && strcasecmp(sent, "default") != 0 && wanted != o.runtime_params.end() &&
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

Clock::time_point DeadlineOf(const context::Context& ctx) {
  return ctx.Deadline().When();
}

errors::Error ServerError(const PGresult* r) {
  const char* severity = PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
  const char* message = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  const char* code = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  if (message == nullptr) {
    return errors::Error(errors::Errc::kStatementFailed, OneLine(PQresultErrorMessage(r)));
  }
  std::string out = severity != nullptr ? std::string(severity) + ": " : "";
  out += message;
  auto sqlstate = code != nullptr ? SqlstateCode(code) : boost::system::error_code();
  if (!sqlstate) return errors::Error(errors::Errc::kStatementFailed, std::move(out));
  out += std::string(" (SQLSTATE ") + code + ")";
  // What it was about, so that a store tells one constraint from another
  // without reading the message.
  auto field = [r](int which) {
    const char* value = PQresultErrorField(r, which);
    return value != nullptr ? std::string_view(value) : std::string_view();
  };
  ServerErrorFields fields{field(PG_DIAG_CONSTRAINT_NAME), field(PG_DIAG_TABLE_NAME),
                           field(PG_DIAG_COLUMN_NAME)};
  return errors::Error(SqlstateCodeWithFields(sqlstate, fields), std::move(out));
}

bool IsFailure(ExecStatusType status) {
  return status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE ||
         status == PGRES_NONFATAL_ERROR;
}

bool IsCancelled(const PGresult* r) {
  const char* code = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  return code != nullptr && SqlstateCode(code) == Sqlstate::kQueryCanceled;
}

void IgnoreNotice(void*, const char*) {}

}  // namespace

Conn::~Conn() {
  socket_.Reset(-1);  // off the loop before libpq closes the socket
  PQfinish(conn_);
}

int Conn::WaitSocket(short events, Clock::time_point until, const context::Context& ctx) {
  // Decrypted input that the TLS library holds already is not on the
  // socket: waiting for the socket would wait for more.
  if ((events & POLLIN) != 0 && PQsslInUse(conn_) != 0) {
    auto* ssl = static_cast<SSL*>(PQsslStruct(conn_, "OpenSSL"));
    if (ssl != nullptr && SSL_pending(ssl) > 0) return POLLIN;
  }
  return socket_.Wait(events, until, ctx);
}

Conn::Conn(PGconn* conn, bool prepare, StatementCache* cache)
    : conn_(conn), prepare_(prepare), cache_(cache) {}

errors::Result<std::unique_ptr<Conn>> Conn::Open(const context::Context& ctx,
                                                 const Options& options, Canceller& canceller,
                                                 StatementCache* cache) {
  auto fail = [&](const errors::Error& cause) -> errors::Result<std::unique_ptr<Conn>> {
    return ConnectError(options, cause);
  };
  // What libpq said of a failed start-up.
  auto refused = [&](PGconn* raw) { return fail(StartUpFailure(OneLine(PQerrorMessage(raw)))); };
  if (ctx.Done()) return fail(errors::Error(ctx.Code()));

  Clock::time_point limit = DeadlineOf(ctx);
  bool timed = false;
  if (options.connect_timeout_seconds > 0) {
    auto bound = Clock::now() + std::chrono::seconds(options.connect_timeout_seconds);
    if (bound < limit) {
      limit = bound;
      timed = true;
    }
  }
  // libpq would look the names up inside PQconnectStartParams, blocking the
  // thread, which may be an event loop's: so they are looked up here first,
  // off the loop and within the same bounds as the rest of the attempt.
  bool lookup_cut_short = false;
  auto targets = LookUpTargets(options, limit, ctx, lookup_cut_short);
  if (lookup_cut_short) {
    if (ctx.Done()) return fail(errors::Error(ctx.Code()));
    if (task::Interrupted()) return fail(errors::Error(errors::Errc::kCanceled));
    return fail(errors::Error(errors::Errc::kConnectFailed, "timeout expired"));
  }
  if (!targets) return fail(targets.error());

  ConnParams params(options, *targets);
  PGconn* raw = PQconnectStartParams(params.Keywords(), params.Values(), 0);
  if (raw == nullptr) return fail(errors::Error(errors::Errc::kConnectFailed, "out of memory"));
  std::unique_ptr<Conn> conn(new Conn(raw, options.prepare_statements, cache));
  if (PQstatus(raw) == CONNECTION_BAD) return refused(raw);
  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  while (state != PGRES_POLLING_OK) {
    if (state == PGRES_POLLING_FAILED) return refused(raw);
    short want = state == PGRES_POLLING_READING ? POLLIN : POLLOUT;
    int seen = task::WaitFd(PQsocket(raw), want, limit, ctx);
    if (seen < 0) return fail(errors::Error(errors::Errc::kCanceled));
    if (seen == 0) {
      if (ctx.Done()) return fail(errors::Error(ctx.Code()));
      if (timed && Clock::now() >= limit) {
        return fail(errors::Error(errors::Errc::kConnectFailed, "timeout expired"));
      }
      continue;
    }
    state = PQconnectPoll(raw);
  }

  conn->socket_.Reset(PQsocket(raw));
  PQsetNoticeProcessor(raw, IgnoreNotice, nullptr);
  if (PQsetnonblocking(raw, 1) != 0) {
    return fail(errors::Error(errors::Errc::kConnectFailed, OneLine(PQerrorMessage(raw))));
  }
  if (auto settings = SettingsAfterStartUp(options); !settings.empty()) {
    auto [sql, params] = SetConfigStatement(settings);
    // Run once per connection: not worth preparing.
    auto out = conn->Exec(ctx, canceller, sql.c_str(), params, /*may_prepare=*/false);
    if (out.err) return fail(out.err);
  }
  return conn;
}

ExecOutcome Conn::Exec(const context::Context& ctx, Canceller& canceller, const char* sql,
                       const std::vector<Param>& params) {
  return Exec(ctx, canceller, sql, params, /*may_prepare=*/true);
}

ExecOutcome Conn::Exec(const context::Context& ctx, Canceller& canceller, const char* sql,
                       const std::vector<Param>& params, bool may_prepare) {
  ExecOutcome out;
  // Most statements take a few parameters: no allocation for them.
  boost::container::small_vector<const char*, 8> values;
  for (std::size_t i = 0; i < params.size(); ++i) {
    const Param& p = params[i];
    if (p && p->find('\0') != std::string::npos) {
      out.err = errors::Error(errors::Errc::kStatementFailed,
                              "parameter $" + std::to_string(i + 1) + " holds a NUL byte");
      return out;
    }
    values.push_back(p ? p->c_str() : nullptr);
  }
  const int n = static_cast<int>(values.size());
  auto unnamed = [&] {
    return PQsendQueryParams(conn_, sql, n, nullptr, values.data(), nullptr, nullptr, 0);
  };

  for (int attempt = 0;; ++attempt) {
    bool reused = false;  // a name prepared before this call
    const std::string* name = nullptr;
    if (may_prepare && Preparing()) {
      name = Prepared(ctx, canceller, sql, n, out, reused);
      if (out.err) return out;
    }
    // The bound in front of a prepared statement is prepared as well.
    Bound bound = BoundFor(ctx);
    const std::string* front = nullptr;
    if (name != nullptr && bound.sql != nullptr) {
      if (bound.sql == last_front_sql_) {
        // The same bound as last time, found without hashing its text.
        front = last_front_;
        reused = true;
      } else {
        front = Prepared(ctx, canceller, bound.sql, bound.values, out, reused);
        if (out.err) return out;
        // nullptr (no room to prepare it) stands too: it is sent unnamed.
        last_front_sql_ = bound.sql;
        last_front_ = front;
      }
    }
    auto send = [&] {
      return name != nullptr
                 ? PQsendQueryPrepared(conn_, name->c_str(), n, values.data(), nullptr, nullptr, 0)
                 : unnamed();
    };
    out = Roundtrip(ctx, canceller, bound, front, send);
    if (out.broken) return out;
    if (out.err.Code() == Sqlstate::kActiveSqlTransaction && bound.values > 0 && Idle()) {
      // A statement that refuses a transaction block refuses the pipeline
      // too (VACUUM, CREATE INDEX CONCURRENTLY): it runs alone, with no
      // bound on the server, since a setting for the session would outlive
      // it (and pass, behind a pooler, to another client). The cancel at the
      // deadline still ends it; one held on its way past the deadline may
      // start late, so its caller is told the outcome is unknown.
      return Roundtrip(ctx, canceller, Bound{}, nullptr, send);
    }
    if (name == nullptr) return out;
    const auto& code = out.err.Code();
    if (code == Sqlstate::kInvalidSqlStatementName) {
      // Statements that were prepared in this very call and are gone at
      // once were prepared on another server session than the one that ran
      // them: a pooler in transaction mode. One prepared earlier may have
      // been dropped by a DISCARD ALL, after which preparing again works.
      ForgetPrepared();
      if (!reused) StatementsLost();
    } else if (code == Sqlstate::kFeatureNotSupported && attempt == 0) {
      // A changed table made the plan's result type stale.
      std::string stale = "DEALLOCATE " + *name;
      prepared_.erase(sql);
      Roundtrip(ctx, canceller, Bound{}, nullptr,
                [&] { return PQsendQuery(conn_, stale.c_str()); });
    } else {
      return out;
    }
    // Nothing ran: the statement is sent again, unless the failure came
    // inside a transaction, which it has ended.
    if (attempt >= 2 || !Idle()) return out;
    out = ExecOutcome{};
  }
}

void Conn::ForgetPrepared() {
  prepared_.clear();
  last_front_sql_ = nullptr;
  last_front_ = nullptr;
}

void Conn::StatementsLost() {
  ForgetPrepared();
  if (cache_ == nullptr) return;
  if (cache_->TurnOff()) {
    logs::Process().Printf(
        "database: the server does not keep prepared statements between transactions (a "
        "pooler in transaction mode?); statements run unnamed from now on");
  }
}

Conn::Bound Conn::BoundFor(const context::Context& ctx) const {
  using std::chrono::milliseconds;
  Bound b;
  const PGTransactionStatusType transaction = PQtransactionStatus(conn_);
  // A failed transaction runs nothing but its end, which a bound sent in
  // front of it would keep from running.
  if (transaction == PQTRANS_INERROR) return b;
  const auto now = Clock::now();
  const auto until_deadline = DeadlineOf(ctx) - now;
  if (!ctx.Deadline().IsSet() || until_deadline >= kLongestBound) {
    if (transaction == PQTRANS_INTRANS) b.sql = kTransactionDefaultTimeoutSql;
    return b;
  }
  // Rounded up, so that the server's end is never before the deadline; at
  // least 1, since 0 would mean no bound at all.
  const milliseconds left =
      std::max(std::chrono::ceil<milliseconds>(until_deadline), milliseconds(1));
  const auto wall = std::chrono::duration_cast<std::chrono::microseconds>(
      (std::chrono::system_clock::now() + until_deadline).time_since_epoch());
  // Seconds, a point and six digits of microseconds, made without printf,
  // which costs more than the rest of the bound.
  char* end = b.deadline + sizeof b.deadline - 1;
  char* at = std::to_chars(b.deadline, end, wall.count() / 1000000).ptr;
  *at++ = '.';
  char micros[8];
  char* micros_end =
      std::to_chars(micros, micros + sizeof micros, wall.count() % 1000000 + 1000000).ptr;
  at = std::copy(micros + 1, micros_end, at);  // the leading 1 keeps the zeros
  *at = '\0';
  *std::to_chars(b.left, b.left + sizeof b.left - 1, left.count()).ptr = '\0';
  b.sql = kDeadlineBoundSql;
  b.values = 2;
  b.ends = now + left;
  return b;
}

const std::string* Conn::Prepared(const context::Context& ctx, Canceller& canceller,
                                  const char* sql, int params, ExecOutcome& failed, bool& reused) {
  if (auto it = prepared_.find(sql); it != prepared_.end()) {
    reused = true;
    return &it->second;
  }
  if (prepared_.size() >= kMaxPrepared) return nullptr;
  if (name_prefix_.empty()) {
    unsigned char random[8];
    char hex[2 * sizeof random + 1];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
      return nullptr;  // no name that is surely ours: unnamed then
    }
    for (std::size_t i = 0; i < sizeof random; ++i) {
      std::snprintf(hex + 2 * i, 3, "%02x", random[i]);
    }
    name_prefix_ = std::string("api_") + hex + "_";
  }
  std::string name = name_prefix_ + std::to_string(++statements_made_);
  ExecOutcome made = Roundtrip(ctx, canceller, Bound{}, nullptr, [&] {
    return PQsendPrepare(conn_, name.c_str(), sql, params, nullptr);
  });
  if (made.err.Code() == Sqlstate::kDuplicatePreparedStatement && !made.broken && Idle()) {
    // A name drawn for this connection alone exists already: the server
    // session is shared with another connection of ours.
    StatementsLost();
    return nullptr;
  }
  if (made.err) {
    failed = std::move(made);
    return nullptr;
  }
  return &prepared_.emplace(sql, std::move(name)).first->second;
}

template <class Send>
ExecOutcome Conn::Roundtrip(const context::Context& ctx, Canceller& canceller, const Bound& bound,
                            const std::string* front, Send&& send) {
  ExecOutcome out;
  if (ctx.Done()) {
    out.err = errors::Error(ctx.Code());
    return out;
  }

  auto broken = [&](errors::Error cause) {
    out.broken = true;
    // Sent and unanswered: it may have committed before the deadline.
    out.err = out.sent ? errors::Error(errors::Errc::kOutcomeUnknown,
                                       "statement outcome unknown: " + cause.Message())
                       : std::move(cause);
    return std::move(out);
  };
  // What libpq said of a connection that failed under the statement.
  auto lost = [&] {
    return errors::Error(errors::Errc::kBadConnection, OneLine(PQerrorMessage(conn_)));
  };
  const Clock::time_point deadline = DeadlineOf(ctx);
  // The bound goes in one pipeline (one round trip, one implicit
  // transaction) in front of the statement.
  const bool bounded = bound.sql != nullptr;
  const Clock::time_point server_bound = bound.ends;
  if (bounded) {
    syncs_left_ = 1;
    if (PQenterPipelineMode(conn_) == 0 || SendBound(bound, front) == 0 || send() == 0 ||
        PQpipelineSync(conn_) == 0) {
      return broken(lost());
    }
  } else if (send() == 0) {
    return broken(lost());
  }
  for (;;) {
    int flushed = PQflush(conn_);
    if (flushed == 0) break;
    if (flushed < 0) return broken(lost());
    // Part of the statement is still unsent: the connection cannot be used
    // for anything else, so an ended context gives it up. Without its end
    // (its Sync) the statement cannot commit: the server rolls back what it
    // began once the connection closes.
    int seen = WaitSocket(POLLIN | POLLOUT, deadline, ctx);
    if (seen < 0) return broken(errors::Error(errors::Errc::kCanceled));
    if ((seen & POLLIN) != 0 && PQconsumeInput(conn_) == 0) return broken(lost());
    if (ctx.Done()) return broken(errors::Error(ctx.Code()));
  }
  out.sent = true;

  errors::Error ctx_err;                 // set once a cancel was asked for
  std::shared_ptr<CancelTicket> cancel;  // that cancel's course
  Clock::time_point give_up = Clock::time_point::max();
  PGresult* failed = nullptr;
  PGresult* last = nullptr;
  bool refused = false;  // the bound found the deadline passed
  auto clear = [&] {
    PQclear(failed);
    PQclear(last);
  };
  int part = 0;  // in a pipeline: 0 the bound, 1 the statement
  for (;;) {
    while (PQisBusy(conn_) != 0) {
      if (!cancel) {
        if (ctx.Done()) {
          ctx_err = errors::Error(ctx.Code());
          cancel = canceller.Request(conn_);
          // Cancels wait their turn in a burst, and the server's own bound
          // ends the statement anyway: no answer past both means none is
          // coming.
          give_up = std::max(Clock::now(), server_bound) + kCancelGrace;
        }
      } else if (Clock::now() >= give_up) {
        clear();
        running_ = true;
        out.unsettled = true;
        return broken(ctx_err);
      }
      // Once the cancel is asked for, only the statement's end or the time
      // matters.
      int seen = cancel ? WaitSocket(POLLIN, give_up, context::Context::Background())
                        : WaitSocket(POLLIN, deadline, ctx);
      if (seen < 0) {
        // The loop is ending: nobody is left to wait for the statement.
        clear();
        if (!cancel) canceller.Request(conn_);
        running_ = true;
        out.unsettled = true;
        return broken(errors::Error(errors::Errc::kCanceled));
      }
      if (PQconsumeInput(conn_) == 0) {
        clear();
        return broken(ctx_err ? ctx_err : lost());
      }
    }
    PGresult* r = PQgetResult(conn_);
    if (bounded) {
      if (r == nullptr) {
        ++part;
        continue;
      }
      ExecStatusType status = PQresultStatus(r);
      if (status == PGRES_PIPELINE_SYNC) {
        PQclear(r);
        if (--syncs_left_ == 0) break;
        continue;
      }
      if (part == 0 || status == PGRES_PIPELINE_ABORTED) {
        // The bound's own answer; should it fail, the statement never ran
        // and that failure is the one to report.
        if (failed == nullptr && IsFailure(status)) {
          failed = r;
          refused = part == 0 && bound.values > 0 &&
                    ServerError(r).Code() == Sqlstate::kInvalidParameterValue;
        } else {
          PQclear(r);
        }
        continue;
      }
    } else if (r == nullptr) {
      break;
    }
    if (IsFailure(PQresultStatus(r)) && failed == nullptr) {
      failed = r;
    } else {
      PQclear(last);
      last = r;
    }
  }
  if (bounded && PQexitPipelineMode(conn_) == 0) out.broken = true;

  // It mostly completes within a few milliseconds: worth waiting for, so
  // that the connection is free again when this call returns.
  if (cancel && !cancel->WaitUntil(Clock::now() + kCancelWait)) {
    // The statement is over, but its cancel may still be on its way:
    // PostgreSQL signals the backend and then the backend's process group,
    // and a signal landing during the next statement on this connection
    // would end that one. Once the request has completed both signals are
    // sent, and the backend, idle until it reads our next command, ignores
    // them. Until then the connection is not to be reused (see Settled).
    pending_cancel_ = std::move(cancel);
    out.cancel_pending = true;
  }
  if (PQstatus(conn_) == CONNECTION_BAD) out.broken = true;
  if (failed != nullptr) {
    // A statement ended by its bound, or refused by it, ended at its
    // deadline, whichever clock saw it pass first.
    if (!ctx_err &&
        (refused || (server_bound != Clock::time_point::min() && IsCancelled(failed)))) {
      ctx_err = errors::Error(ctx.Done() ? ctx.Code() : errors::Errc::kDeadlineExceeded);
    }
    out.err = ctx_err ? ctx_err : ServerError(failed);
    clear();
    return out;
  }
  // It completed, though perhaps past the deadline while its cancel was on
  // its way: its work stands, so the caller is told it succeeded.
  out.result = Result(last);
  return out;
}

int Conn::SendBound(const Bound& bound, const std::string* front) {
  const char* values[] = {bound.deadline, bound.left};
  return front != nullptr
             ? PQsendQueryPrepared(conn_, front->c_str(), bound.values, values, nullptr, nullptr, 0)
             : PQsendQueryParams(conn_, bound.sql, bound.values, nullptr, values, nullptr, nullptr,
                                 0);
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

bool Conn::Settled() {
  if (running_) {
    if (PQstatus(conn_) != CONNECTION_OK || PQconsumeInput(conn_) == 0) {
      running_ = false;
      return true;
    }
    while (running_ && PQisBusy(conn_) == 0) {
      PGresult* r = PQgetResult(conn_);
      if (r == nullptr) {
        if (PQpipelineStatus(conn_) == PQ_PIPELINE_OFF) running_ = false;
        continue;  // else between a pipeline's parts
      }
      if (PQresultStatus(r) == PGRES_PIPELINE_SYNC && --syncs_left_ == 0) running_ = false;
      PQclear(r);
    }
    if (running_) return false;
    if (PQpipelineStatus(conn_) != PQ_PIPELINE_OFF) PQexitPipelineMode(conn_);
  }
  if (pending_cancel_ && !pending_cancel_->Ended()) return false;
  pending_cancel_.reset();
  return true;
}

bool Conn::Idle() const {
  return PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) == PQTRANS_IDLE;
}

}  // namespace db
