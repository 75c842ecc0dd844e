#pragma once

#include <string>
#include <string_view>

// The connection string with any password (URL user information or a
// password keyword, quoted or not) replaced by "xxxxx", for logging. Never
// fails: text it cannot make sense of is masked from the password on.
std::string MaskDSNPassword(std::string_view dsn);
