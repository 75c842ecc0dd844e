#pragma once

// A stand-in for a PostgreSQL server that accepts sessions and then never
// answers, for tests of what the client does when the server hangs.
//
//   testkit::FakePg fake;                   // listens on 127.0.0.1, port 0
//   PGconn* c = PQconnectdb(fake.ConnInfo().c_str());
//   ...                                     // a query on c never completes
//   fake.WaitForCancels(1);                 // a cancel request arrived, held open
//   fake.ReleaseCancels();                  // closes the held ones
//
// A session gets AuthenticationOk, a few ParameterStatus, BackendKeyData and
// ReadyForQuery, after which everything it sends is read and ignored. A
// cancel request is recorded and its connection held open without an answer
// until ReleaseCancels or the destructor, as a server that never gets round
// to it would. Made with a message, it refuses every session instead: an
// ErrorResponse (FATAL) carrying that message as it is, then the close.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testkit {

class FakePg {
 public:
  struct CancelKey {
    std::int32_t pid = 0;
    std::int32_t key = 0;
    bool operator==(const CancelKey&) const = default;
  };

  FakePg() : FakePg(std::string()) {}
  explicit FakePg(std::string refusal);
  ~FakePg();  // closes every connection, held cancels included
  FakePg(const FakePg&) = delete;
  FakePg& operator=(const FakePg&) = delete;

  int Port() const { return port_; }
  // key=value connection string for libpq, without TLS.
  std::string ConnInfo() const;
  // URL form, as DB_DSN takes it.
  std::string Url() const;

  // The cancel requests received so far, in arrival order.
  std::vector<CancelKey> Cancels() const;
  // Waits until at least n cancel requests arrived; false after the timeout.
  bool WaitForCancels(std::size_t n, int timeout_ms = 5000) const;
  // Closes the cancel connections held so far, which ends the clients' wait.
  void ReleaseCancels();

 private:
  struct Peer {
    int fd;
    bool cancel;
  };
  void Loop();
  void Accept();
  void Wake();

  const std::string refusal_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> release_{false};
  std::int32_t next_pid_ = 4242;
  std::vector<Peer> peers_;  // owned by the loop thread
  mutable std::mutex mutex_;
  std::vector<CancelKey> cancels_;
  std::thread thread_;
};

}  // namespace testkit
