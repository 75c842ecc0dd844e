#pragma once

#include <string>

namespace errors {

// What a category whose codes may be shown to a client says about each:
// the code a client program decides on, in snake_case ("username_taken"),
// and a sentence for a person. A category that is not client-facing keeps
// its codes to the logs. The category implements this beside
// boost::system::error_category; the code answering the client finds it
// with dynamic_cast.
class ClientFacing {
 public:
  virtual ~ClientFacing() = default;
  // Empty: this code is not for clients.
  virtual std::string ClientCode(int value) const = 0;
  virtual std::string ClientMessage(int value) const = 0;
};

}  // namespace errors
