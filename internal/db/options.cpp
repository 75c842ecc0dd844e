/*
 * Turns a connection string and the environment into one complete Options value, or the first
 * error met. Environment values and then those of the string go into one map; known keys are taken
 * out of it, defaulted and checked, and whatever is left becomes server settings. The password
 * file comes last, since its lookup needs the final host, port, database and user.
 */
#include "internal/db/options.hpp"

#include <sys/stat.h>

#include <array>
#include <climits>

#include "internal/db/passfile.hpp"
#include "internal/text/char_set.hpp"
#include "internal/text/decimal.hpp"
#include "internal/text/fold.hpp"

namespace db {

namespace {

// Variables whose feature this service does not offer: their mere presence
// fails a connection rather than being silently ignored.
constexpr std::array<const char*, 11> kUnsupportedVariables = {
    "PGREALM",      "PGGSSLIB",     "PGSSLCRL",     "PGSERVICE",     "PGHOSTADDR",    "PGLOCALEDIR",
    "PGKRBSRVNAME", "PGREQUIRESSL", "PGSYSCONFDIR", "PGREQUIREPEER", "PGSERVICEFILE",
};

struct EnvOption {
  const char* variable;
  const char* key;
};
// Keys are spelled as in a connection string, so a value from there lands on the same map entry
// and replaces the variable's.
constexpr std::array<EnvOption, 17> kEnvOptions = {{
    {"PGHOST", "host"},
    {"PGPORT", "port"},
    {"PGDATABASE", "dbname"},
    {"PGUSER", "user"},
    {"PGPASSWORD", "password"},
    {"PGOPTIONS", "options"},
    {"PGAPPNAME", "application_name"},
    {"PGDATESTYLE", "datestyle"},
    {"PGTZ", "timezone"},
    {"PGGEQO", "geqo"},
    {"PGSSLMODE", "sslmode"},
    {"PGSSLCERT", "sslcert"},
    {"PGSSLKEY", "sslkey"},
    {"PGSSLROOTCERT", "sslrootcert"},
    {"PGSSLSNI", "sslsni"},
    {"PGCONNECT_TIMEOUT", "connect_timeout"},
    {"PGCLIENTENCODING", "client_encoding"},
}};

// Client settings of the other PostgreSQL clients that this one does not
// implement; named in a connection string they fail clearly instead of
// reaching the server as unknown settings.
constexpr std::array<const char*, 23> kUnsupportedKeys = {
    "hostaddr",
    "passfile",
    "service",
    "channel_binding",
    "keepalives",
    "keepalives_idle",
    "keepalives_interval",
    "keepalives_count",
    "tcp_user_timeout",
    "fallback_application_name",
    "sslpassword",
    "sslcompression",
    "sslcrl",
    "sslcrldir",
    "requirepeer",
    "ssl_min_protocol_version",
    "ssl_max_protocol_version",
    "gssencmode",
    "krbsrvname",
    "gsslib",
    "target_session_attrs",
    "replication",
    "requiressl",
};

constexpr std::string_view kDateStyle = "ISO, MDY";
constexpr const char* kSystemRootCerts = "/etc/ssl/certs/ca-certificates.crt";

// stat follows symbolic links, so a link to a regular file counts; a directory does not.
bool FileExists(const std::string& path) {
  struct stat st {};
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Compares letters and digits only, in lower case: "UTF-8" and "utf_8" both fold to "utf8".
bool IsUTF8Name(std::string_view name) {
  std::string folded;
  for (char c : name) {
    if (text::IsAlnum(c)) folded.push_back(text::ToLower(c));
  }
  return folded == "utf8" || folded == "unicode";
}

bool IsSettingName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!text::IsAlnum(c) && c != '_' && c != '.') return false;
  }
  return true;
}

// Without a comma find gives npos and substr returns the whole list; ",b" gives an empty string.
std::string FirstOf(const std::string& list) {
  return list.substr(0, list.find(','));
}

errors::Error Invalid(std::string message) {
  return errors::Error(errors::Errc::kInvalidSetting, std::move(message));
}

// Empty entries pass, so "5432,,5433" is accepted. A leading sign is refused even when the number
// is in range.
errors::Error CheckPorts(const std::string& ports) {
  for (const std::string& port : SplitList(ports)) {
    if (port.empty()) continue;
    auto n = text::ParseInt(port);
    if (!n || *n < 1 || *n > 65535 || port.front() == '+' || port.front() == '-') {
      // Not echoed: a URL password holding a raw "/" ends up here.
      return Invalid("invalid port in connection settings: use 1 to 65535");
    }
  }
  return {};
}

}  // namespace

std::vector<std::string> SplitList(const std::string& list) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = list.find(',', start);
    // For the last entry comma is npos, and substr cuts the oversized count at the end of the
    // list. "a,,b" gives "a", "" and "b"; an empty list gives one empty entry.
    out.push_back(list.substr(start, comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

errors::Result<Options> ResolveOptions(std::string_view dsn, const LookupEnv& env) {
  for (const char* variable : kUnsupportedVariables) {
    // Tests presence, not content: a variable set to an empty string fails too.
    if (env(variable)) return Invalid("setting " + std::string(variable) + " not supported");
  }

  // Layers one and two: built-in defaults are applied last, to whatever is
  // still empty, so an empty value anywhere never blanks out a default.
  Settings settings;
  for (const EnvOption& option : kEnvOptions) {
    if (auto value = env(option.variable); value && !value->empty()) settings[option.key] = *value;
  }
  auto parsed = ParseDSN(dsn);
  if (!parsed) return parsed.error();
  const Settings& from_dsn = *parsed;
  for (auto& [key, value] : from_dsn) {
    for (const char* unsupported : kUnsupportedKeys) {
      if (key == unsupported) {
        return Invalid("connection option \"" + key + "\" not supported");
      }
    }
    // An empty value from the string still replaces the variable's. With PGHOST=db1 and an empty
    // host here, the result is the default localhost, not db1.
    settings[key] = value;
  }

  Options o;
  // Removes the setting as it reads it. Each key this client handles itself must be taken before
  // the loop over the remaining settings, or it would be passed on as a server setting.
  auto take = [&settings](std::string_view key) {
    std::string value;
    if (auto it = settings.find(key); it != settings.end()) {
      value = std::move(it->second);
      settings.erase(it);
    }
    return value;
  };
  o.host = take("host");
  o.port = take("port");
  o.user = take("user");
  o.password = take("password");
  o.dbname = take("dbname");
  o.sslrootcert = take("sslrootcert");
  o.sslcert = take("sslcert");
  o.sslkey = take("sslkey");
  o.sslsni = take("sslsni");
  o.options = take("options");
  o.application_name = take("application_name");
  std::string sslmode = take("sslmode");
  std::string timeout = take("connect_timeout");
  std::string encoding = take("client_encoding");
  std::string datestyle = take("datestyle");
  std::string statement_cache = take("statement_cache");

  if (o.host.empty()) o.host = "localhost";
  if (o.port.empty()) o.port = "5432";
  if (o.user.empty()) {
    auto account = CurrentAccount();
    if (!account) return Invalid("cannot determine the user name of this process");
    o.user = account->name;
  }
  // Must follow the user default, which it copies.
  if (o.dbname.empty()) o.dbname = o.user;
  if (o.sslsni.empty()) o.sslsni = "1";
  if (auto err = CheckPorts(o.port)) return err;

  // front() relies on the default above having filled an empty host.
  if (o.host.front() == '/') {
    o.sslmode = "disable";  // a local socket carries no TLS
  } else if (sslmode.empty() || sslmode == "require") {
    // A root certificate on hand upgrades "require" to checking the chain.
    o.sslmode = FileExists(o.sslrootcert) ? "verify-ca" : "require";
  } else if (sslmode == "verify-ca" || sslmode == "verify-full" || sslmode == "disable") {
    o.sslmode = sslmode;
  } else {
    return Invalid("sslmode \"" + sslmode +
                   "\" is invalid: use disable, require, verify-ca or verify-full");
  }
  // Runs on the mode now in force. A "require" without sslrootcert was not upgraded above, so it
  // does not pick up the system certificates here.
  if ((o.sslmode == "verify-ca" || o.sslmode == "verify-full") && o.sslrootcert.empty()) {
    if (!FileExists(kSystemRootCerts)) {
      return Invalid("sslmode " + o.sslmode + " needs sslrootcert");
    }
    o.sslrootcert = kSystemRootCerts;
  }
  // True when exactly one of the two is given.
  if (o.sslcert.empty() != o.sslkey.empty()) {
    return Invalid("sslcert and sslkey must be given together");
  }

  if (!timeout.empty()) {
    auto seconds = text::ParseInt(timeout);
    if (!seconds || *seconds > INT_MAX) {
      return Invalid("invalid value for parameter connect_timeout: " + timeout);
    }
    // Zero and negative values mean no bound: "-5" gives 0, "30" gives 30. The INT_MAX check above
    // keeps the cast in range.
    o.connect_timeout_seconds = *seconds > 0 ? static_cast<int>(*seconds) : 0;
  }
  if (statement_cache == "off") {
    o.prepare_statements = false;
  } else if (!statement_cache.empty() && statement_cache != "on") {
    return Invalid("statement_cache \"" + statement_cache + "\" is invalid: use on or off");
  }
  // Only checked, never stored, as the encoding is fixed.
  if (!encoding.empty() && !IsUTF8Name(encoding)) {
    return Invalid("client_encoding must be absent or 'UTF8'");
  }
  // An exact comparison: even "iso, mdy" is refused.
  if (!datestyle.empty() && datestyle != kDateStyle) {
    return Invalid("setting datestyle must be absent or " + std::string(kDateStyle) + "; got " +
                   datestyle);
  }

  // What remains are server settings (timezone, geqo, search_path, ...).
  for (auto& [key, value] : settings) {
    if (!IsSettingName(key))
      return Invalid("invalid connection option name: use letters, digits, \"_\" and \".\"");
    o.runtime_params[key] = std::move(value);
  }
  // Set after the loop so that these win: a connection string asking for extra_float_digits=0
  // still ends up with 2.
  o.runtime_params["datestyle"] = std::string(kDateStyle);
  o.runtime_params["extra_float_digits"] = "2";

  if (o.password.empty()) {
    // Only the first host and port choose the password, and a socket directory is looked up as
    // localhost. Host "/tmp" with ports "5433,5434" searches for localhost and 5433.
    std::string host = FirstOf(o.host);
    if (host.empty() || host.front() == '/') host = "localhost";
    std::string port = FirstOf(o.port);
    if (port.empty()) port = "5432";
    if (auto password = PasswordFromFile(PassfilePath(env), host, port, o.dbname, o.user)) {
      o.password = *password;
    }
  }
  return o;
}

}  // namespace db
