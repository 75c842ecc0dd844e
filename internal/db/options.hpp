#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/db/dsn.hpp"
#include "internal/db/environment.hpp"
#include "internal/errors/error.hpp"

namespace db {

// The options of one connection, fully resolved: nothing is left for the
// client library to fill in from its own defaults or environment.
struct Options {
  std::string host;  // comma-separated; one starting with "/" is a socket directory
  std::string port;  // comma-separated, matching host
  std::string user;
  std::string password;  // empty when no source gave one
  std::string dbname;
  std::string sslmode;  // in force: disable, require, verify-ca or verify-full
  std::string sslrootcert;
  std::string sslcert;
  std::string sslkey;
  std::string sslsni;
  int connect_timeout_seconds = 0;  // 0: no bound
  std::string options;              // command-line options for the server
  std::string application_name;
  // Whether statements are prepared once per connection and reused
  // ("statement_cache=on", the default). A pooler in transaction mode moves
  // a client between server connections, which do not share them: there,
  // "statement_cache=off" runs every statement unnamed. Read by this
  // service only; the client library never sees it.
  bool prepare_statements = true;
  // Server settings asked for, including the fixed datestyle and
  // extra_float_digits; client_encoding is always UTF8 and not listed. The
  // connection sets datestyle, timezone and extra_float_digits once started
  // and sends the rest as start-up options (see conn.cpp).
  Settings runtime_params;
};

// The entries of a comma-separated list (Options::host, Options::port), empty
// ones included.
std::vector<std::string> SplitList(const std::string& list);

// Builds the options in three layers, each overriding the one before:
// built-in defaults (host localhost over TCP, port 5432, the account running
// the process), the PostgreSQL environment variables that this service
// honours, then the connection string. Fails with "setting %v not supported"
// when an unsupported PostgreSQL variable is present, and on any malformed
// or disallowed setting. Consults the password file when neither the
// connection string nor PGPASSWORD gives a password.
errors::Result<Options> ResolveOptions(std::string_view dsn, const LookupEnv& env);

}  // namespace db
