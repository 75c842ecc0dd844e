#pragma once

#include <optional>
#include <string>

#include "internal/db/environment.hpp"

namespace db {

// Where the password file is looked for: PGPASSFILE, else ".pgpass" in HOME,
// else in the account's home directory. Empty when none can be named.
std::string PassfilePath(const LookupEnv& env);

// The password of the first line of the password file that matches
// (hostname:port:database:username:password, "*" matching anything, "\"
// escaping ":" and "\"). The file is ignored unless it is a regular file
// that grants no access to group or others, since it holds secrets.
std::optional<std::string> PasswordFromFile(const std::string& path, const std::string& host,
                                            const std::string& port, const std::string& dbname,
                                            const std::string& user);

}  // namespace db
