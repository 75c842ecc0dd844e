#pragma once

#include <string>
#include <string_view>

// The connection string as written, with every byte that its reading
// (db::ReadDSN, the same one that connects) marks secret replaced: each run
// of them by one "xxxxx". For the log. Never fails.
std::string MaskDSNPassword(std::string_view dsn);
