#pragma once

// The tests' one HTTP client: raw bytes out, raw bytes or responses in.
// Responses are read with Beast's response parser, so what counts as an
// answer is what an ordinary HTTP client would accept.

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testkit {

using namespace std::chrono_literals;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

// One connection, over TCP to a loopback port or over any socket handed in.
class Client {
 public:
  // Connects to 127.0.0.1:port; Fd() is -1 when that failed.
  static Client Connect(int port);
  // Takes fd over (one end of a socket pair, say); -1 for no connection.
  explicit Client(int fd) : fd_(fd) {}
  ~Client();
  Client(Client&& other) noexcept;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  Client& operator=(Client&&) = delete;

  int Fd() const { return fd_; }
  // Writes all of bytes; false if the connection failed first.
  bool Send(std::string_view bytes);
  void ShutdownWrite();
  // Waits until the peer has read every byte sent so far, so that what is
  // sent next reaches it in a later read; false if that took over bound.
  bool WaitUntilRead(std::chrono::milliseconds bound = 10s);

  // The bytes not read yet: reads until the peer closes, or until nothing
  // came for quiet.
  std::string Read(std::chrono::milliseconds quiet = 200ms);
  // The next whole response; nullopt when the connection ends or the
  // timeout passes first. A response to HEAD has no body: say so with head.
  std::optional<Response> ReadResponse(bool head = false, std::chrono::milliseconds timeout = 5s);
  // Reads until count whole responses are in (or the peer closes, or nothing
  // came for quiet); responses to HEAD have no body.
  std::vector<Response> ReadResponses(std::size_t count, bool head = false,
                                      std::chrono::milliseconds quiet = 500ms);
  // True when the peer ended the connection (end of stream or reset) within
  // the timeout; what comes before that is dropped.
  bool WaitClosed(std::chrono::milliseconds timeout = 5s);
  // Whether the peer had closed the connection by the last read.
  bool Closed() const { return closed_; }

 private:
  // One receive into the buffer; false on the end of the stream (then
  // closed_ is set) or once the deadline passes.
  bool Fill(std::chrono::steady_clock::time_point deadline);
  std::string_view Unread() const;
  // The next response in the unread bytes, taken off them; nullopt when
  // they do not hold a whole one yet.
  std::optional<Response> TakeResponse(bool head);

  int fd_ = -1;
  bool closed_ = false;
  std::string buffer_;
  std::size_t at_ = 0;  // start of the unread bytes in buffer_
};

// One request on a fresh connection to 127.0.0.1:port, and its response.
std::optional<Response> Get(int port, const std::string& target,
                            const std::string& extra_headers = "");
std::optional<Response> Request(int port, std::string_view raw, bool head = false);

// Reads the first response in bytes and how many bytes it took; nullopt when
// they do not start with a whole response. With ended, the bytes are all the
// connection carried, so a body without a length ends with them.
std::optional<std::pair<Response, std::size_t>> ParseResponse(std::string_view bytes, bool head,
                                                              bool ended);

// Splits bytes into the responses they hold; whatever does not parse as a
// response is left in rest. With ended, the bytes are all the connection
// carried, so a body without a length ends with them.
std::vector<Response> ParseResponses(std::string_view bytes, bool head = false,
                                     std::string* rest = nullptr, bool ended = true);

}  // namespace testkit
