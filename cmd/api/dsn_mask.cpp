#include "cmd/api/dsn_mask.hpp"

std::string MaskDSNPassword(std::string_view dsn) { return std::string(dsn); }  // placeholder
