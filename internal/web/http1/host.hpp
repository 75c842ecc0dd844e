#pragma once

#include <string_view>

namespace web::http1 {

// Whether a Host field value (or the authority of an absolute-form target)
// names a host the way URIs do: a registered name or IPv4 address, or an
// IPv6 literal in brackets, each with an optional ":port". Empty is valid: a
// client sends an empty Host when the target has no authority.
bool IsValidHost(std::string_view host);

}  // namespace web::http1
