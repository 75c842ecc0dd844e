/*
 * Names the password file and looks a password up in it. PassfilePath tries the environment first,
 * then the account, while PasswordFromFile reads the file at the path it is given into memory and
 * runs its lines through SplitFields until one matches. An empty path, a file that is refused or
 * can't be opened, and a search without a match all give nullopt.
 */
#include "internal/db/passfile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <vector>

namespace db {

std::string PassfilePath(const LookupEnv& env) {
  // A variable that is set but empty counts as unset, here and for HOME.
  if (auto path = env("PGPASSFILE"); path && !path->empty()) return *path;
  if (auto home = env("HOME"); home && !home->empty()) return *home + "/.pgpass";
  if (auto account = CurrentAccount(); account && !account->home.empty()) {
    return account->home + "/.pgpass";
  }
  return {};
}

namespace {

// Splits a line into its ":"-separated fields, undoing "\" escapes.
std::vector<std::string> SplitFields(const std::string& line) {
  std::vector<std::string> fields(1);
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '\\' && i + 1 < line.size()) {
      fields.back().push_back(line[++i]);
    } else if (c == ':' && fields.size() < 5) {
      // Only the first four colons separate, so "h:5432:d:u:a:b" gives the password "a:b" without
      // escapes.
      fields.emplace_back();
    } else {
      fields.back().push_back(c);
    }
  }
  return fields;
}

}  // namespace

std::optional<std::string> PasswordFromFile(const std::string& path, const std::string& host,
                                            const std::string& port, const std::string& dbname,
                                            const std::string& user) {
  if (path.empty()) return std::nullopt;
  // The permissions are checked on the very file that is read, not on the
  // path, which could be swapped in between.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // One group or other bit is enough to refuse: 0600 passes, 0640 does not.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  std::string text;
  char chunk[4096];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) {
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);

  std::istringstream in(text);
  std::string line;
  auto matches = [](const std::string& field, const std::string& value) {
    return field == "*" || field == value;
  };
  while (std::getline(in, line)) {
    // getline drops only the "\n"; a "\r" left by CRLF would become part of the password.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line.front() == '#') continue;
    std::vector<std::string> f = SplitFields(line);
    if (f.size() != 5) continue;
    if (matches(f[0], host) && matches(f[1], port) && matches(f[2], dbname) &&
        matches(f[3], user)) {
      return f[4];
    }
  }
  return std::nullopt;
}

}  // namespace db
