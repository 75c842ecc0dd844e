/*
 * Plays the server side of the PostgreSQL protocol on a loopback port, with one thread that polls
 * the connections. Accept handles a connection's startup and then refuses it, records a cancel
 * request or opens a session. Loop reads what peers send, and Answer gives canned replies when
 * statuses were supplied. Only the loop's thread changes peers_ while it runs; other threads read
 * the recorded cancels and statements under mutex_, and steer the loop by setting a flag and then
 * calling Wake.
 */
#include "tests/support/fake_pg.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace testkit {

namespace {

// The first packet carries one of these codes where the protocol version stands. 196608 is 3 <<
// 16, version 3.0; the other three have 1234 in the high half, which no real version uses.
constexpr std::int32_t kProtocol3 = 196608;
constexpr std::int32_t kCancelRequest = 80877102;
constexpr std::int32_t kSSLRequest = 80877103;
constexpr std::int32_t kGSSENCRequest = 80877104;

// recv may return fewer bytes than asked for, so it is repeated until n have arrived. End of file,
// an error or the receive timeout gives false; n of 0 gives true at once.
bool ReadExact(int fd, void* buf, std::size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t got = ::recv(fd, p, n, 0);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that would
// end the test binary. Empty data counts as written.
bool WriteAll(int fd, const std::string& data) {
  for (std::size_t done = 0; done < data.size();) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void PutInt32(std::string& out, std::int32_t v) {
  std::uint32_t n = htonl(static_cast<std::uint32_t>(v));
  out.append(reinterpret_cast<const char*>(&n), 4);
}

// Copied with memcpy because p may point anywhere in a buffer, without the alignment an integer
// needs.
std::int32_t GetInt32(const char* p) {
  std::uint32_t n;
  std::memcpy(&n, p, 4);
  return static_cast<std::int32_t>(ntohl(n));
}

// The length counts its own four bytes but not the type byte: a 'Z' message with a body of one
// byte has length 5 and takes six bytes in all.
void PutMessage(std::string& out, char type, const std::string& body) {
  out.push_back(type);
  PutInt32(out, static_cast<std::int32_t>(body.size() + 4));
  out += body;
}

std::string ParameterStatus(const char* name, const char* value) {
  return std::string(name) + '\0' + value + '\0';
}

}  // namespace

FakePg::FakePg(std::string refusal) : FakePg(std::move(refusal), std::string()) {}

FakePg::FakePg(Answers answers) : FakePg(std::string(), std::move(answers.statuses)) {}

// The two public constructors each fill one of the strings. An empty refusal_ lets sessions open,
// and an empty statuses_ leaves what they send unanswered.
FakePg::FakePg(std::string refusal, std::string statuses)
    : refusal_(std::move(refusal)), statuses_(std::move(statuses)) {
  // The loop polls without a timeout, so a byte in this pipe is what gets it to notice a flag.
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // Close-on-exec: a child the test starts (a server, the service) must not
  // keep our ends of the connections open.
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port is left at 0, so the system picks a free one and getsockname reads it back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error("fake server cannot listen");
  }
  port_ = ntohs(a.sin_port);
  // Started last, when the listener, the pipe and the port are ready for it.
  thread_ = std::thread([this] { Loop(); });
}

FakePg::~FakePg() {
  // The flag is set before the wake-up, so the loop sees it when poll returns. The descriptors are
  // closed only after the join, because the loop uses them until then.
  stopping_ = true;
  Wake();
  thread_.join();
  for (const Peer& p : peers_) ::close(p.fd);
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::string FakePg::ConnInfo() const {
  return "host=127.0.0.1 port=" + std::to_string(port_) +
         " user=app dbname=app sslmode=disable gssencmode=disable";
}

std::string FakePg::Url() const {
  return "postgres://app@127.0.0.1:" + std::to_string(port_) + "/app?sslmode=disable";
}

std::vector<FakePg::CancelKey> FakePg::Cancels() const {
  std::lock_guard lock(mutex_);
  return cancels_;
}

bool FakePg::WaitForCancels(std::size_t n, int timeout_ms) const {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (Cancels().size() >= n) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void FakePg::ReleaseCancels() {
  release_ = true;
  Wake();
}

// The byte's value carries nothing; it only makes poll return.
void FakePg::Wake() {
  char c = 0;
  [[maybe_unused]] ssize_t n = ::write(wake_[1], &c, 1);
}

void FakePg::Loop() {
  while (!stopping_) {
    // Entry 0 is the wake pipe, entry 1 the listener, and entry i from 2 on belongs to peers_[i -
    // 2]. The mapping holds only while peers_ is unchanged, so the scan below must not add or
    // remove peers.
    std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
    for (const Peer& p : peers_) fds.push_back({p.fd, POLLIN, 0});
    // An interrupted poll is simply repeated, after another look at stopping_.
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents != 0) {
      char scratch[64];
      [[maybe_unused]] ssize_t n = ::read(wake_[0], scratch, sizeof scratch);
    }
    // exchange reads and clears the flag in one step, so a release asked for just afterwards is
    // kept for the next turn.
    if (release_.exchange(false)) {
      std::erase_if(peers_, [](const Peer& p) {
        if (p.cancel) ::close(p.fd);
        return p.cancel;
      });
      continue;  // the poll set changed
    }
    // What a peer sends is ignored, or answered; its end of file closes our
    // end.
    std::vector<int> gone;
    for (std::size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      char scratch[4096];
      ssize_t got = ::recv(fds[i].fd, scratch, sizeof scratch, 0);
      Peer& peer = peers_[i - 2];
      if (got <= 0) {
        gone.push_back(fds[i].fd);
      } else if (!statuses_.empty() && !peer.cancel) {
        peer.input.append(scratch, static_cast<std::size_t>(got));
        if (!Answer(peer)) gone.push_back(fds[i].fd);
      }
    }
    // Peers are removed after the scan, since erasing one during it would shift the indexes of the
    // rest.
    for (int fd : gone) {
      std::erase_if(peers_, [fd](const Peer& p) { return p.fd == fd; });
      ::close(fd);
    }
    // Comes last because it may add a peer, and a new connection can be given a descriptor number
    // that was closed just above.
    if (fds[1].revents != 0) Accept();
  }
}

// The start of a connection, read in one go: libpq sends it at once, and
// the receive timeout keeps a silent client from stalling the loop.
void FakePg::Accept() {
  int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  timeval timeout{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  // A client may first ask for encryption; it is told "N" and sends its next packet on the same
  // connection, so the exchange starts over.
  for (;;) {
    char head[8];
    if (!ReadExact(fd, head, sizeof head)) break;
    std::int32_t length = GetInt32(head);
    std::int32_t code = GetInt32(head + 4);
    // The length includes itself and the code, so 8 means an empty body and anything less is
    // malformed. The upper bound keeps a garbage length from allocating a huge buffer.
    if (length < 8 || length > 10000) break;
    std::string body(static_cast<std::size_t>(length - 8), '\0');
    if (!ReadExact(fd, body.data(), body.size())) break;

    if (code == kSSLRequest || code == kGSSENCRequest) {
      if (!WriteAll(fd, "N")) break;
      continue;
    }
    if (code == kCancelRequest && body.size() == 8) {
      {
        std::lock_guard lock(mutex_);
        cancels_.push_back({GetInt32(body.data()), GetInt32(body.data() + 4)});
      }
      // The connection is kept open without a reply, so a client that waits for it to close stays
      // blocked until ReleaseCancels.
      peers_.push_back({fd, true});
      return;
    }
    if (code != kProtocol3) break;
    // An error body is a list of fields, each a type letter and a text ended by NUL, with one more
    // NUL after the last. The connection is closed once it is sent.
    if (!refusal_.empty()) {
      std::string fields;
      for (auto [type, value] : {std::pair<char, std::string_view>{'S', "FATAL"},
                                 {'V', "FATAL"},
                                 {'C', "28000"},
                                 {'M', refusal_}}) {
        fields.push_back(type);
        fields.append(value);
        fields.push_back('\0');
      }
      fields.push_back('\0');
      std::string out;
      PutMessage(out, 'E', fields);
      WriteAll(fd, out);
      break;
    }

    std::int32_t pid = next_pid_++;
    std::string out;
    PutMessage(out, 'R', std::string(4, '\0'));  // AuthenticationOk
    for (auto [name, value] : {std::pair{"server_version", "15.0"},
                               {"server_encoding", "UTF8"},
                               {"client_encoding", "UTF8"},
                               {"DateStyle", "ISO, MDY"},
                               {"integer_datetimes", "on"},
                               {"standard_conforming_strings", "on"}}) {
      PutMessage(out, 'S', ParameterStatus(name, value));
    }
    std::string key;
    PutInt32(key, pid);
    // The key is derived from the pid, so a recorded cancel can be matched to its session: pid 100
    // has key 701.
    PutInt32(key, pid * 7 + 1);
    PutMessage(out, 'K', key);
    PutMessage(out, 'Z', "I");
    if (!WriteAll(fd, out)) break;
    peers_.push_back({fd, false});
    ++sessions_;
    return;
  }
  ::close(fd);
}

std::vector<std::string> FakePg::Statements() const {
  std::lock_guard lock(mutex_);
  return statements_;
}

// Handles the complete messages in peer.input and sends their replies in one write. False tells
// the loop to close the connection.
bool FakePg::Answer(Peer& peer) {
  auto record = [this](std::string sql) {
    std::lock_guard lock(mutex_);
    statements_.push_back(std::move(sql));
  };
  std::string out;
  auto ready = [&] {
    char status = statuses_[std::min(peer.answered++, statuses_.size() - 1)];
    PutMessage(out, 'Z', std::string(1, status));
  };
  std::size_t at = 0;
  // Five bytes are the type and the length. A message that has not fully arrived stays in
  // peer.input until the next read completes it.
  while (peer.input.size() - at >= 5) {
    const char type = peer.input[at];
    const std::int32_t length = GetInt32(peer.input.data() + at + 1);
    if (length < 4) return false;
    // The length leaves out the type byte, so a message of length 9 takes 10 bytes.
    if (peer.input.size() - at < static_cast<std::size_t>(length) + 1) break;
    // The body, up to the first NUL: a name, a statement's text, a subject.
    const std::size_t start = at + 5;
    const std::string body(peer.input.c_str() + start);
    // For Describe this byte tells a prepared statement, 'S', from a portal.
    const char subject = length > 4 ? peer.input[start] : '\0';
    at += static_cast<std::size_t>(length) + 1;
    switch (type) {
      case 'P':
        // A Parse body holds the statement's name, a NUL and then its text. An unnamed statement
        // has an empty name, so its text starts one byte in.
        record(peer.input.c_str() + start + body.size() + 1);  // after the name
        PutMessage(out, '1', "");                              // ParseComplete
        break;
      case 'B':
        PutMessage(out, '2', "");  // BindComplete
        break;
      case 'D':
        // Describing a statement calls for its parameters before the row description; for a
        // portal, NoData alone is the answer.
        if (subject == 'S') PutMessage(out, 't', std::string(2, '\0'));  // no parameters
        PutMessage(out, 'n', "");                                        // NoData
        break;
      case 'C':
        PutMessage(out, '3', "");  // CloseComplete
        break;
      case 'E':
        PutMessage(out, 'C', std::string("INSERT 0 1") + '\0');
        break;
      // In the extended protocol only Sync is answered with ReadyForQuery, so a batch of messages
      // uses up one status.
      case 'S':
        ready();
        break;
      // A simple query has no Sync after it, so its reply must include ReadyForQuery itself.
      case 'Q':
        record(body);
        PutMessage(out, 'C', std::string("INSERT 0 1") + '\0');
        ready();
        break;
      case 'X':
        return false;
      default:  // Flush and the like need no answer
        break;
    }
  }
  // Drops only what was handled; the start of an unfinished message stays at the front.
  peer.input.erase(0, at);
  return WriteAll(peer.fd, out);
}

}  // namespace testkit
