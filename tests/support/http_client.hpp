#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace apitest {

struct Response {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of a header (case-insensitive name), or nullopt.
  std::optional<std::string> Header(const std::string& name) const;
};

// A raw TCP connection to 127.0.0.1:port for speaking HTTP by hand.
class Client {
 public:
  explicit Client(int port);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool Send(const std::string& bytes);
  // Reads one response (framed by Content-Length, chunked, or the close);
  // nullopt when the connection ends first or the timeout passes. A response
  // to HEAD has no body: say so with head.
  std::optional<Response> Read(bool head = false,
                               std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // True when the server closed the connection (read sees EOF or reset)
  // within the timeout.
  bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  int fd() const { return fd_; }

 private:
  // Appends what comes to buffer_; false once the deadline passes or the
  // connection has ended (then closed_ is set).
  bool Fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  bool closed_ = false;
  std::string buffer_;
};

// One request on a fresh connection.
std::optional<Response> Get(int port, const std::string& target,
                            const std::string& extra_headers = "");
std::optional<Response> Request(int port, const std::string& raw, bool head = false);

}  // namespace apitest
