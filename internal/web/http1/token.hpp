#pragma once

#include <string_view>

namespace web::http1 {

// A tchar of HTTP's token grammar: letters, digits and !#$%&'*+-.^_`|~.
bool IsTokenChar(unsigned char c);
// One or more token characters.
bool IsToken(std::string_view s);

}  // namespace web::http1
