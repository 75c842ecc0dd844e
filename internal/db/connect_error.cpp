/*
 * Classifies a failed start-up by its message text, and separately prefixes an error with the
 * connection target it concerns.
 */
#include "internal/db/connect_error.hpp"

#include <string>
#include <utility>

#include "internal/db/sqlstate.hpp"

namespace db {

errors::Error ConnectError(const Options& options, const errors::Error& cause) {
  return cause.Wrap("failed to connect to host=" + options.host + " port=" + options.port +
                    " user=" + options.user + " database=" + options.dbname + ": ");
}

bool RefusedForWantOfSlots(std::string_view message) {
  // Searched as substrings because libpq puts its own text, such as the host and "FATAL:", ahead
  // of the server's words.
  return message.find("sorry, too many clients already") != std::string_view::npos ||
         (message.find("remaining connection slots are reserved") != std::string_view::npos);
}

errors::Error StartUpFailure(std::string message) {
  // Must run before either return moves the message away.
  if (RefusedForWantOfSlots(message)) {
    return errors::Error(Sqlstate::kTooManyConnections, std::move(message));
  }
  return errors::Error(errors::Errc::kConnectFailed, std::move(message));
}

}  // namespace db
