// Feeds arbitrary bytes to one server connection running the service's real
// handler chain (request stages, router, routes). Beyond "no crash, no hang,
// no leak", it checks what came back against an independent reading of the
// same bytes:
//  - every response is well framed, and there is at most one per request
//    (the requests served, those the server answers itself, and one refusal);
//  - the requests the handlers saw are, in order, the ones a plain reading
//    of the bytes finds where that reading is unambiguous: same target, same
//    body. A body served as a request shows up here as a target mismatch;
//  - the answer does not depend on how the bytes arrive: each kCut in the
//    input marks a place where they are cut into reads. The bytes without
//    the marks are served whole and then cut there, and both times the
//    handlers must see the same requests and the client get the same final
//    statuses.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/api/api.hpp"
#include "internal/text/decimal.hpp"
#include "internal/text/fold.hpp"
#include "internal/text/hex.hpp"
#include "internal/text/trim.hpp"
#include "internal/web/net/worker.hpp"
#include "tests/support/http_client.hpp"

namespace {

struct Seen {
  std::string method, target, body;
  bool operator==(const Seen&) const = default;
};

// Marks a cut between two reads; kept out of the bytes served. In the
// dictionary, so the fuzzer places cuts anywhere.
constexpr std::string_view kCut = "\xff\xfe\xfd";

struct Harness {
  Harness() {
    // The request log is not what is under test here.
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
    options.threads = 1;
    // Small enough for inputs to reach the bounds of heads and trailers.
    options.max_header_bytes = 4096;
    app_handler = app.mount();
    handler = [this](web::ResponseWriter& w, const web::Request& r) {
      seen.push_back({std::string(r.Method()), std::string(r.Target()), std::string(r.Body())});
      app_handler(w, r);
    };
    worker = std::make_unique<web::net::Worker>(options, handler, budget);
  }
  web::ServerOptions options;
  application app;
  web::Handler app_handler;
  web::Handler handler;
  web::net::RequestBudget budget{options.request_memory_limit};
  std::unique_ptr<web::net::Worker> worker;
  std::vector<Seen> seen;
};

void Drain(int fd, std::string& out) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// The plain reading: requests framed by CRLF lines, one Content-Length or
// "Transfer-Encoding: chunked". It stops at the first request it cannot read
// without doubt; the server may refuse or read those as it likes.
struct Frame {
  std::string method, target, body;
};

std::vector<Frame> ReadFrames(std::string_view in) {
  std::vector<Frame> frames;
  std::size_t pos = 0;
  for (;;) {
    while (pos < in.size() && (in[pos] == '\r' || in[pos] == '\n')) ++pos;
    std::size_t end = in.find("\r\n\r\n", pos);
    if (end == std::string_view::npos) return frames;
    std::string_view header = in.substr(pos, end + 2 - pos);
    for (std::size_t i = 0; i < header.size(); ++i) {
      bool cr = header[i] == '\r', lf = header[i] == '\n';
      if ((cr && (i + 1 == header.size() || header[i + 1] != '\n')) ||
          (lf && (i == 0 || header[i - 1] != '\r')) || header[i] == '\0')
        return frames;
    }
    std::size_t eol = header.find("\r\n");
    std::string_view line = header.substr(0, eol);
    std::size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    if (sp1 == std::string_view::npos || sp1 == sp2) return frames;
    Frame frame{
        std::string(line.substr(0, sp1)), std::string(line.substr(sp1 + 1, sp2 - sp1 - 1)), {}};
    std::optional<std::uint64_t> length;
    bool chunked = false;
    for (std::size_t at = eol + 2; at < header.size();) {
      std::size_t next = header.find("\r\n", at);
      std::string_view field = header.substr(at, next - at);
      at = next + 2;
      if (field.empty() || field[0] == ' ' || field[0] == '\t') return frames;
      std::size_t colon = field.find(':');
      if (colon == std::string_view::npos) return frames;
      std::string_view name = field.substr(0, colon), value = text::Trim(field.substr(colon + 1));
      if (text::EqualFold(name, "Content-Length")) {
        auto n = text::ParseDecimal<std::uint64_t>(value);
        if (!n || value.size() > 18) return frames;
        if (length && *length != *n) return frames;
        length = n;
      } else if (text::EqualFold(name, "Transfer-Encoding")) {
        if (chunked || !text::EqualFold(value, "chunked")) return frames;
        chunked = true;
      }
    }
    if (chunked && length) return frames;
    pos = end + 4;
    if (chunked) {
      for (;;) {
        std::size_t line_end = in.find("\r\n", pos);
        if (line_end == std::string_view::npos) return frames;
        std::string_view size_line = in.substr(pos, line_end - pos);
        std::uint64_t size = 0;
        std::size_t digits = 0;
        for (int v; digits < size_line.size() && (v = text::HexValue(size_line[digits])) >= 0;
             ++digits) {
          if (digits == 15) return frames;
          size = size * 16 + static_cast<unsigned>(v);
        }
        if (digits == 0 ||
            size_line.substr(digits).find_first_of("\r\n") != std::string_view::npos ||
            (digits < size_line.size() && size_line[digits] != ';'))
          return frames;
        pos = line_end + 2;
        if (size == 0) break;
        if (in.size() - pos < size + 2 || in.substr(pos + size, 2) != "\r\n") return frames;
        frame.body.append(in.substr(pos, size));
        pos += size + 2;
      }
      // Trailer lines up to an empty one.
      for (;;) {
        std::size_t line_end = in.find("\r\n", pos);
        if (line_end == std::string_view::npos) return frames;
        std::string_view trailer = in.substr(pos, line_end - pos);
        pos = line_end + 2;
        if (trailer.empty()) break;
        if (trailer.find_first_of("\r\n") != std::string_view::npos) return frames;
      }
    } else if (length) {
      if (in.size() - pos < *length) return frames;
      frame.body.assign(in.substr(pos, *length));
      pos += *length;
    }
    frames.push_back(std::move(frame));
  }
}

// What the client got back for the pieces it sent, each once the server had
// read the one before, and what the handlers saw.
struct Served {
  std::string out;
  std::vector<Seen> seen;
};

// The bytes the server has not read yet, still charged to the client's end.
int Unread(int fd) {
  int unread = 0;
  return ::ioctl(fd, TIOCOUTQ, &unread) == 0 ? unread : 0;
}

Served Serve(Harness& harness, const std::vector<std::string_view>& pieces) {
  harness.seen.clear();
  Served served;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
  int big = 4 << 20;
  ::setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  ::setsockopt(pair[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  auto& ioc = harness.worker->Context();
  ioc.restart();
  // The first piece is waiting when the connection is adopted, as it would
  // be for a client that writes at once.
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    std::string_view piece = pieces[i];
    bool sent = true;
    while (!piece.empty()) {
      ssize_t n = ::send(pair[1], piece.data(), piece.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        sent = false;  // the server has closed
        break;
      }
      piece.remove_prefix(static_cast<std::size_t>(n));
    }
    if (i + 1 == pieces.size()) ::shutdown(pair[1], SHUT_WR);
    if (i == 0) harness.worker->Adopt(pair[0], false, "127.0.0.1:1234");
    if (!sent) break;
    // Until the server has read the piece, or reads no more for now (it
    // waits for a handler, or has closed).
    while (!ioc.stopped() && Unread(pair[1]) > 0) {
      std::size_t ran = ioc.poll();
      Drain(pair[1], served.out);
      if (ran == 0) break;
    }
  }
  while (!ioc.stopped()) {
    ioc.poll();
    Drain(pair[1], served.out);
  }
  Drain(pair[1], served.out);
  ::close(pair[1]);
  served.seen = harness.seen;
  return served;
}

// The final statuses in out, one response at a time, so a response to HEAD
// is read without a body. Which request a response answers is known only
// where the plain reading goes, so the other reading is tried before a
// response is called broken.
std::vector<int> FinalStatuses(std::string_view rest, const std::vector<Seen>& seen) {
  std::vector<int> finals;
  while (!rest.empty()) {
    bool head = finals.size() < seen.size() && seen[finals.size()].method == "HEAD";
    auto response = testkit::ParseResponse(rest, head, true);
    if (!response) response = testkit::ParseResponse(rest, !head, true);
    if (!response) std::abort();  // bytes that are not a response
    int status = response->first.result_int();
    if (status < 100 || status > 999) std::abort();
    if (status >= 200) finals.push_back(status);
    rest.remove_prefix(response->second);
  }
  return finals;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness* harness = new Harness();
  std::string_view marked(reinterpret_cast<const char*>(data), size);
  std::string bytes;
  std::vector<std::size_t> cuts;
  for (std::size_t at = 0;;) {
    std::size_t mark = marked.find(kCut, at);
    bytes.append(marked.substr(at, mark - at));
    if (mark == std::string_view::npos) break;
    cuts.push_back(bytes.size());
    at = mark + kCut.size();
  }
  std::string_view input = bytes;
  Served whole = Serve(*harness, {input});
  std::vector<int> finals = FinalStatuses(whole.out, whole.seen);
  if (!cuts.empty()) {
    std::vector<std::string_view> pieces;
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
      if (cut > from) pieces.push_back(input.substr(from, cut - from));
      from = cut;
    }
    pieces.push_back(input.substr(from));
    Served split = Serve(*harness, pieces);
    if (split.seen != whole.seen) std::abort();
    if (FinalStatuses(split.out, split.seen) != finals) std::abort();
  }

  std::vector<Frame> frames = ReadFrames(input);
  std::size_t answered_by_server = 0;  // "OPTIONS *", which no handler sees
  std::vector<const Frame*> handled;
  for (const Frame& f : frames) {
    if (f.method == "OPTIONS" && f.target == "*") {
      ++answered_by_server;
    } else {
      handled.push_back(&f);
    }
  }
  const auto& seen = whole.seen;
  // The requests served are the ones the plain reading finds, in order,
  // as far as that reading goes.
  for (std::size_t i = 0; i < seen.size() && i < handled.size(); ++i) {
    if (seen[i].target != handled[i]->target || seen[i].body != handled[i]->body) std::abort();
  }
  if (finals.size() > seen.size() + answered_by_server + 1) std::abort();
  return 0;
}
