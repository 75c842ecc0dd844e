#pragma once

#include <string>
#include <string_view>

#include "internal/db/options.hpp"
#include "internal/errors/error.hpp"

namespace db {

// The error of a failed connection attempt: where it was going (host, port,
// user, database) and why, with the cause's code. Never the password, nor
// any other option: those four are all read outside the parts of the
// connection string that the log masks.
errors::Error ConnectError(const Options& options, const errors::Error& cause);

// Whether a failed attempt was refused by the server for want of connection
// slots (SQLSTATE 53300: too many clients, or the slots left are reserved for
// other roles). libpq gives no SQLSTATE for a refused start-up, so the
// server's message is matched, in its untranslated form.
bool RefusedForWantOfSlots(std::string_view message);

// A start-up that libpq reports failed, as a code: Sqlstate::
// kTooManyConnections when refused for want of slots, else
// Errc::kConnectFailed; the message is libpq's.
errors::Error StartUpFailure(std::string message);

}  // namespace db
