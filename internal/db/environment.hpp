#pragma once

#include <functional>
#include <optional>
#include <string>

namespace db {

// Reads one environment variable; nullopt when it is absent. Connection
// options are resolved through this so tests can supply their own.
using LookupEnv = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment.
LookupEnv ProcessEnv();

// The name and home directory of the account running the process.
struct Account {
  std::string name;
  std::string home;
};
std::optional<Account> CurrentAccount();

}  // namespace db
