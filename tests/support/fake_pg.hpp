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
// Made with Answers, it answers every statement as done, with no rows, and
// ends each answer with the transaction status given for it, as a server
// (or a pooler in front of one) that opened a transaction of its own would:
//
//   testkit::FakePg fake(testkit::FakePg::Answers{"IT"});  // idle, then in a transaction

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

  // The transaction status of each ReadyForQuery a session gets, in turn
  // ('I' idle, 'T' in a transaction, 'E' in a failed one); the last one
  // repeats.
  struct Answers {
    std::string statuses;
  };

  FakePg() : FakePg(std::string()) {}
  explicit FakePg(std::string refusal);
  explicit FakePg(Answers answers);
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

  // Sessions started so far, and the text of every statement they sent
  // (Parse or simple Query messages), in arrival order.
  int Sessions() const { return sessions_.load(); }
  std::vector<std::string> Statements() const;

 private:
  FakePg(std::string refusal, std::string statuses);

  struct Peer {
    int fd;
    bool cancel;
    std::string input;         // received and not yet answered
    std::size_t answered = 0;  // ReadyForQuery messages sent
  };
  void Loop();
  void Accept();
  void Wake();
  // Answers the whole messages in the peer's input; false when it ended.
  bool Answer(Peer& peer);

  const std::string refusal_;
  const std::string statuses_;  // empty: never answer
  std::atomic<int> sessions_{0};
  std::vector<std::string> statements_;  // guarded by mutex_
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
