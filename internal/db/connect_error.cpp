#include "internal/db/connect_error.hpp"

#include <string>

namespace db {

errors::Error ConnectError(const Options& options, std::string_view cause) {
  return errors::Error("failed to connect to host=" + options.host + " port=" + options.port +
                       " user=" + options.user + " database=" + options.dbname + ": " +
                       std::string(cause));
}

bool RefusedForWantOfSlots(std::string_view message) {
  return message.find("sorry, too many clients already") != std::string_view::npos ||
         (message.find("remaining connection slots are reserved") != std::string_view::npos);
}

}  // namespace db
