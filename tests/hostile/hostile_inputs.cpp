/*
 * Sends the api malformed, oversized, cut-off and random requests and compares what it answers
 * with what its request log holds. The rule behind each part is that an answer from the router
 * leaves one log line and a refusal leaves none. Most parts count the router's answers in a Part,
 * which compares them with the growth of the log, and look up single request ids in a RequestLog.
 * The parts share one server and one log, so they run one after another, each with its own id
 * prefix, and each lets the log settle before reading it. Final checks cover the log of the whole
 * run.
 */
#include "tests/hostile/hostile_inputs.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/hostile/probe.hpp"
#include "tests/hostile/request_log.hpp"
#include "tests/hostile/sockets.hpp"
#include "tests/support/http_client.hpp"

namespace hostile {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// What the server itself answers when it refuses a request; such requests
// never reach the stages, so they are not logged.
bool IsRefusal(int status) {
  // Must share no status with IsHandled: a status in both would be expected in the log and count
  // as a refusal too. One in neither set fails a check in RunCases and RunMutations.
  switch (status) {
    case 400:
    case 408:
    case 413:
    case 414:
    case 417:
    case 431:
    case 501:
    case 505:
      return true;
    default:
      return false;
  }
}

// What the router answers through the stages: each one is logged.
bool IsHandled(int status) {
  return status == 200 || status == 404 || status == 405;
}

// RunCases judges each kind differently. kRefused wants one refusal and a close, kHandled exactly
// one router answer, and kHandledThenClosed the same followed by a close. kEither only prints what
// came back, yet its statuses and log lines are still checked.
enum class Expect { kRefused, kHandled, kHandledThenClosed, kEither };

struct Case {
  std::string name;
  std::string raw;
  Expect expect;
  int status;          // the refusal's status; 0: any refusal
  std::string logged;  // the id as the log must show it (escaped); empty: not checked
};

struct Outcome {
  std::vector<int> statuses;
  bool closed = false;
};

// Sends raw, ends the sending side, and reads every answer until the server
// closes.
Outcome Exchange(int port, const std::string& raw) {
  Outcome o;
  testkit::Client c = testkit::Client::Connect(port);
  // A failed connect looks like a connection dropped without an answer, but with closed left
  // false, so a case that expects a close fails.
  if (c.Fd() < 0) return o;
  c.Send(raw);  // may fail: the server can refuse before it has read it all
  // Ending the sending side tells the server that no more bytes will come, so a request that stops
  // halfway need not wait for a timeout. The receiving side stays open for the answers.
  c.ShutdownWrite();
  while (auto r = c.ReadResponse(false, 5s)) o.statuses.push_back(r->result_int());
  o.closed = c.WaitClosed(1s);
  return o;
}

std::string Head(const std::string& request_line, const std::string& id,
                 const std::string& extra = "") {
  // The id is pasted in raw, which lets callers put control bytes or even further lines into it.
  // extra must bring its own CRLF after each line, since only the empty line that ends the head is
  // added here.
  return request_line + "\r\nHost: t\r\nX-Request-Id: " + id + "\r\n" + extra + "\r\n";
}

std::string Repeat(const std::string& s, int n) {
  std::string out;
  // Reserved at full size because the results can be large: 900,000 copies of the four characters
  // "\x09" make 3.6 MB. n must not be negative, or the cast would ask for a huge size.
  out.reserve(s.size() * static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// A case name fit for a report line: control and non-ASCII bytes as \xNN.
std::string Printable(const std::string& name) {
  std::string out;
  // Cut to 60 bytes before escaping, so no escape is split in two; the text may therefore grow to
  // 240 characters plus the dots. The bytes are unsigned, as a negative char would pass the range
  // test wrongly and print as more than two digits.
  for (unsigned char c : name.substr(0, 60)) {
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      // Room for the backslash, the x, two digits and the closing NUL.
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return name.size() > 60 ? out + "..." : out;
}

std::vector<Case> Cases() {
  std::vector<Case> cases;
  // Shared by add and refuse, so every case gets an id of its own and its log lines can be told
  // from the others'.
  int k = 0;
  // make(id) builds the request; logged defaults to the id itself.
  auto add = [&](std::string name, Expect expect,
                 const std::function<std::string(const std::string&)>& make,
                 const std::function<std::string(const std::string&)>& logged = nullptr) {
    std::string id = "in-" + std::to_string(k++);
    cases.push_back({std::move(name), make(id), expect, 0, logged ? logged(id) : id});
  };
  // Refused with this status, answered once and closed.
  auto refuse = [&](std::string name, int status,
                    const std::function<std::string(const std::string&)>& make) {
    // A refused case keeps its id as the logged text too: RunCases then looks for it and expects
    // to find it zero times.
    std::string id = "in-" + std::to_string(k++);
    cases.push_back({std::move(name), make(id), Expect::kRefused, status, id});
  };
  const std::string get = "GET /v1/health HTTP/1.1";
  auto with = [&](std::string extra) {
    // The strings are captured by copy because extra is a parameter and is gone once the outer
    // lambda returns. line, post and host do the same for their own parameters.
    return [get, extra](const std::string& id) { return Head(get, id, extra); };
  };
  auto line = [](std::string request_line) {
    return [request_line](const std::string& id) { return Head(request_line, id); };
  };
  // A POST with these header lines and then body (the bytes after the head).
  auto post = [](std::string extra, std::string body) {
    return [extra, body](const std::string& id) {
      return Head("POST /v1/health HTTP/1.1", id, extra) + body;
    };
  };
  const auto h = Expect::kHandled, e = Expect::kEither;
  const std::string chunked = "Transfer-Encoding: chunked\r\n";

  // Oversized.
  refuse("header value over 1 MiB", 431, with("X-Big: " + std::string(1 << 20, 'a') + "\r\n"));
  // Each line is 58 bytes, so 20,000 of them make 1,160,000 bytes, past 1 MiB (1,048,576),
  // although no single header is long.
  refuse("20,000 headers, 1.2 MB", 431,
         with(Repeat("X-Many: 0123456789abcdef0123456789abcdef0123456789abcdef\r\n", 20000)));
  // Head adds Host and X-Request-Id, so 999 extra fields make 1,001. They are tiny, so the number
  // of fields is what gets them refused, not their size.
  refuse("1,001 header fields, 8 KB", 431, with(Repeat("a: b\r\n", 999)));
  refuse("request target over 1 MiB", 431,
         line("GET /v1/health?" + std::string(1100000, 'a') + " HTTP/1.1"));
  refuse("method over 1 MiB", 431, line(std::string(1100000, 'A') + " /v1/health HTTP/1.1"));
  refuse("request id over 1 MiB", 431,
         [&](const std::string& id) { return Head(get, id + std::string(1 << 20, 'i')); });
  // No body follows, so the refusal has to come from the announced length alone. The chunked case
  // after it announces nothing in its head and goes over by one byte: 0xa00001 is 10 * 1,048,576 +
  // 1.
  refuse("body over the 10 MiB limit announced", 413, post("Content-Length: 11000000\r\n", ""));
  refuse("chunked body over the 10 MiB limit", 413,
         post(chunked, "a00001\r\n" + std::string(0xa00001, 'b') + "\r\n0\r\n\r\n"));
  refuse("Content-Length past 64 bits", 400,
         post("Content-Length: 99999999999999999999999\r\n", ""));
  // 64 bits hold sixteen hexadecimal digits and this size has more, so a parser that let it wrap
  // would see a different length.
  refuse("chunk size past 64 bits", 400, post(chunked, "fffffffffffffffffffff\r\n"));
  refuse("chunk line over 4 KiB", 400,
         post(chunked, "1;x=" + std::string(5000, 'e') + "\r\nb\r\n0\r\n\r\n"));
  // The head holds 903 fields: Host, the id, the 900 and Transfer-Encoding. With 200 trailers that
  // makes 1,103, while neither group passes 1,000 alone, so this tests that the two are counted
  // together.
  refuse("trailer fields past 1,000 in all", 431,
         post(Repeat("a: b\r\n", 900) + chunked,
              "1\r\nb\r\n0\r\n" + Repeat("t: v\r\n", 200) + "\r\n"));
  // Past the limit by more than one read of the server (64 KiB), and by
  // less, so that the read crossing it may also end the section.
  refuse(
      "trailer section 128 KiB over 1 MiB", 431,
      post(chunked, "1\r\nb\r\n0\r\nT: " + std::string((1 << 20) + (128 << 10), 't') + "\r\n\r\n"));
  refuse(
      "trailer section 16 KiB over 1 MiB, ending in one write", 431,
      post(chunked, "1\r\nb\r\n0\r\nT: " + std::string((1 << 20) + (16 << 10), 't') + "\r\n\r\n"));

  // Framing: exactly one chunked coding, one length.
  refuse("Transfer-Encoding gzip", 501, post("Transfer-Encoding: gzip\r\n", "1\r\nb\r\n0\r\n\r\n"));
  refuse("Transfer-Encoding gzip, chunked", 501,
         post("Transfer-Encoding: gzip, chunked\r\n", "1\r\nb\r\n0\r\n\r\n"));
  refuse("Transfer-Encoding chunked, chunked", 400,
         post("Transfer-Encoding: chunked, chunked\r\n", "1\r\nb\r\n0\r\n\r\n"));
  refuse("Transfer-Encoding twice", 400, post(chunked + chunked, "1\r\nb\r\n0\r\n\r\n"));
  refuse("Transfer-Encoding chunked;q=1", 400,
         post("Transfer-Encoding: chunked;q=1\r\n", "1\r\nb\r\n0\r\n\r\n"));
  refuse("Transfer-Encoding empty", 400, post("Transfer-Encoding: \r\n", ""));
  refuse("Content-Length 1, 1", 400, post("Content-Length: 1, 1\r\n", "b"));
  refuse("Content-Length twice, different", 400,
         post("Content-Length: 1\r\nContent-Length: 2\r\n", "bb"));
  // After the one byte of data an X stands where the line end should be. Skipping two bytes
  // without looking at them would lose the framing.
  refuse("chunk without its CRLF", 400, post(chunked, "1\r\nbX0\r\n\r\n"));
  refuse("chunk size not hexadecimal", 400, post(chunked, "1g\r\nb\r\n0\r\n\r\n"));

  // Bad request lines: 400, but 505 for a well-formed version other than 1.x.
  for (std::string bad : {
           std::string("GET"),
           std::string("GET /v1/health"),
           std::string("GET /v1/health HTTP/1.1 extra"),
           std::string("GET  /v1/health HTTP/1.1"),
           std::string(" GET /v1/health HTTP/1.1"),
           std::string("GET /v1/health HTTP/1.1 "),
           std::string("GET /v1/health HTTP/1.10"),
           std::string("GET /v1/health HTTP/x.y"),
           std::string("GET /v1/health http/1.1"),
           std::string("GET /v1/health HTTP/1"),
           std::string("G\0ET /v1/health HTTP/1.1", 23),
           std::string("GET /v1/he\0alth HTTP/1.1", 24),
           std::string("GET /v1/he\x7flth HTTP/1.1"),
           std::string("GET /v1/he\x1b[2Jlth HTTP/1.1"),
           std::string("GET /v1/he\tlth HTTP/1.1"),
           std::string("GET /v1/health\r HTTP/1.1"),
       }) {
    // The bad line is part of the case name, control bytes included; Printable escapes them before
    // the name reaches the report.
    refuse("request line " + bad, 400, line(bad));
  }
  refuse("request line GET /v1/health HTTP/2.0", 505, line("GET /v1/health HTTP/2.0"));
  refuse("request line GET /v1/health HTTP/0.9", 505, line("GET /v1/health HTTP/0.9"));
  refuse("TLS hello", 400, [](const std::string&) {
    return std::string("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03", 11) + std::string(64, 'r');
  });
  refuse("HTTP/2 preface", 505,
         [](const std::string&) { return std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"); });

  // Bytes a header may not hold, and folded lines.
  for (std::string bad : {
           // The explicit length keeps what follows the NUL. Built from the literal alone, the
           // string would end after "a" and lose the rest of the line with its CRLF.
           std::string("X-Bad: a\0b\r\n", 12),
           std::string("X-Bad: a\x01z\r\n"),
           std::string("X-Bad: a\x7f z\r\n"),
           std::string("X-Bad: a\rb\r\n"),
           std::string("X-Bad: \x1b[31mred\r\n"),
           std::string("X\0Bad: v\r\n", 10),
           std::string("X Bad: v\r\n"),
           std::string("X(Bad): v\r\n"),
           std::string(": v\r\n"),
           std::string("X-\xff\xfe: v\r\n"),
           std::string("NoColonHere\r\n"),
           std::string("X-Bad : v\r\n"),
           std::string("X-Fold: a\r\n folded\r\n"),
           std::string("X-Fold: a\r\n\tfolded\r\n"),
       }) {
    refuse("header " + bad, 400, with(bad));
  }
  refuse("request id holding an escape sequence", 400,
         [&](const std::string& id) { return Head(get, id + "\x1b]0;title\x07"); });
  refuse("folded request id", 400,
         [&](const std::string& id) { return Head(get, id + "\r\n forged"); });

  // Host: one valid host with an optional port, also in an absolute-form target.
  auto host = [](std::string value) {
    return [value](const std::string& id) {
      return "GET /v1/health HTTP/1.1\r\nHost: " + value + "\r\nX-Request-Id: " + id + "\r\n\r\n";
    };
  };
  for (std::string bad :
       {std::string("t\"q\\"), std::string("a b"), std::string("t:80x"),
        std::string("t:"
                    "8:8"),
        std::string("[::1"), std::string("[::1]x"), std::string("[fe80::1%25e]"),
        std::string("t/p"), std::string("t@u"), std::string("%zz"), std::string("\xc3\xa9")}) {
    refuse("Host " + bad, 400, host(bad));
  }
  refuse("HTTP/1.1 without Host", 400, [](const std::string& id) {
    return "GET /v1/health HTTP/1.1\r\nX-Request-Id: " + id + "\r\n\r\n";
  });
  // Head has already written one Host line, so this extra one makes two.
  refuse("Host twice", 400, with("Host: u\r\n"));
  refuse("absolute-form target with a bad authority", 400,
         line("GET http://[::1/v1/health HTTP/1.1"));

  // Forms a server may accept or refuse: whichever, logged consistently.
  add("bare LF line ends", e, [](const std::string& id) {
    return "GET /v1/health HTTP/1.1\nHost: t\nX-Request-Id: " + id + "\n\n";
  });
  add("empty lines before the request", e,
      [&](const std::string& id) { return "\r\n\r\n" + Head(get, id); });
  add("raw high bytes in the target", e, line("GET /v1/health?\xff\xfe HTTP/1.1"));
  add("quote in the target", e, line("GET /v1/he\"lth HTTP/1.1"));
  add("method of 1,000 letters", e, line(std::string(1000, 'A') + " /v1/health HTTP/1.1"));
  add("empty Host", e, host(""));

  // Valid but hostile toward the log: answered and logged once, escaped.
  add(
      "tab in the request id", h, [&](const std::string& id) { return Head(get, id + "\tT"); },
      [](const std::string& id) { return id + "\\x09T"; });
  add(
      "request id forging a log line", h,
      [&](const std::string& id) {
        // The quote and bracket try to close the id's field and start an invented entry. The
        // backslash at the end would, if left single, join with whatever the log writes after the
        // id. In the expected text each quote and each backslash therefore has a backslash before
        // it.
        return Head(get, id + "\"] \"GET http://evil/ HTTP/1.1\" from 10.6.6.6 - 200 4B in 1ms\\");
      },
      [](const std::string& id) {
        return id + "\\\"] \\\"GET http://evil/ HTTP/1.1\\\" from 10.6.6.6 - 200 4B in 1ms\\\\";
      });
  add(
      "non-UTF-8 bytes in the request id", h,
      [&](const std::string& id) { return Head(get, id + "\xc3\xa9\xff"); },
      [](const std::string& id) { return id + "\xc3\xa9\\xff"; });
  // A C1 control in UTF-8 (CSI), which some terminals act upon, is escaped.
  add(
      "UTF-8 C1 control in the request id", h,
      [&](const std::string& id) {
        // The literal is split because a hex escape takes in every hex digit that follows:
        // unsplit, the 2 would become part of \x9b.
        return Head(get, id + "\xc2\x9b"
                              "2J");
      },
      [](const std::string& id) { return id + "\\xc2\\x9b2J"; });
  // Tabs at the end of a value are not part of it, so a letter closes them.
  add(
      "900,000 tabs in the request id", h,
      [&](const std::string& id) { return Head(get, id + std::string(900000, '\t') + "x"); },
      [](const std::string& id) { return id + Repeat("\\x09", 900000) + "x"; });
  // If the server decoded the target before logging it, %0d%0a would begin a new line in the log.
  add("encoded CR LF in the target", h,
      line("GET /v1/health?x=%0d%0a2099/01/01%2000:00:00%20forged HTTP/1.1"));
  add("lower-case method", h, line("get /v1/health HTTP/1.1"));
  add("absolute-form target", h, line("GET http://other.example/v1/health HTTP/1.1"));
  // This tool connects from loopback, a trusted proxy by default.
  add("client address from a trusted peer's header", h, with("X-Forwarded-For: 10.9.8.7\r\n"));
  add("HTTP/1.0 without Host", h, [](const std::string& id) {
    return "GET /v1/health HTTP/1.0\r\nX-Request-Id: " + id + "\r\n\r\n";
  });
  for (std::string good : {std::string("t:8080"), std::string("[::1]:80"), std::string("127.0.0.1"),
                           std::string("a%41.example")}) {
    // All of these names resolve to nothing the test needs: the connection goes to loopback
    // whatever Host says.
    add("Host " + good, h, host(good));
  }
  // Trailers are read and dropped: the forged id in one never reaches the log.
  add("chunked body with trailers and extensions", h,
      post(chunked, "1;ext=\"v\"\r\nb\r\n0;last\r\nX-Request-Id: trailer-forged\r\nT: v\r\n\r\n"));
  add("HTTP/1.0 with a chunked body", Expect::kHandledThenClosed, [](const std::string& id) {
    return "POST /v1/health HTTP/1.0\r\nX-Request-Id: " + id +
           "\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nb\r\n0\r\n\r\n";
  });
  return cases;
}

// Requests answered through the stages in one part of the run, which the
// request log must show exactly.
class Part {
 public:
  // The log length is taken here, so a Part must be created before its first request is sent and
  // after the previous part's lines have settled. Otherwise lines would be counted for the wrong
  // part.
  Part(Service& service, Report& report, std::string name)
      : service_(service), report_(report), name_(std::move(name)), before_(service.LogLines()) {}
  void AddHandled(std::size_t n = 1) { handled_ += n; }
  // Waits for the log to settle; true when it grew by exactly the handled
  // requests.
  bool Settle() {
    // With 120 lines before and 30 handled requests, the log should settle at 150. If it settles
    // at 151, lines is 31 and the check fails, so surplus lines are caught as well as missing
    // ones.
    std::size_t lines = service_.SettledLogLines(before_ + handled_) - before_;
    report_.Check(lines == handled_, name_ + ": request log has " + std::to_string(lines) +
                                         " lines for " + std::to_string(handled_) +
                                         " answered requests");
    return lines == handled_;
  }
  std::size_t Handled() const { return handled_; }

 private:
  Service& service_;
  Report& report_;
  std::string name_;
  std::size_t before_;
  std::size_t handled_ = 0;
};

// The map is ordered, so the statuses come out ascending: two 200s and one 400 give "2×200,
// 1×400".
std::string StatusList(const std::map<int, int>& statuses) {
  std::string out;
  for (auto [status, n] : statuses) {
    if (!out.empty()) out += ", ";
    out += std::to_string(n) + "×" + std::to_string(status);
  }
  return out.empty() ? "none" : out;
}

void RunCases(Service& service, Report& report) {
  auto cases = Cases();
  Part part(service, report, "malformed and oversized requests");
  std::map<int, int> statuses;
  int refused = 0, dropped = 0, handled = 0;
  // Points into cases, which must therefore neither grow nor be destroyed before the loop over the
  // log below.
  std::vector<std::pair<const Case*, int>> to_log;  // case, lines it must have
  for (const auto& c : cases) {
    Outcome o = Exchange(service.Port(), c.raw);
    int answered = 0;
    bool well_formed = true;
    // One connection can bring several answers when the server reads the rest of a malformed
    // request as a new one. Each is sorted separately, and only the router's count towards the
    // log.
    for (int s : o.statuses) {
      ++statuses[s];
      if (IsHandled(s))
        ++answered;
      else if (!IsRefusal(s))
        well_formed = false;
    }
    part.AddHandled(static_cast<std::size_t>(answered));
    handled += answered;
    if (o.statuses.empty()) ++dropped;
    // A connection with both a router answer and a refusal counts as handled, not as refused.
    if (!o.statuses.empty() && answered == 0) ++refused;
    std::string what = Printable(c.name);
    report.Check(well_formed, what + ": an answer neither the router's nor a refusal");
    switch (c.expect) {
      case Expect::kRefused:
        report.Check(answered == 0 && o.statuses.size() <= 1 && o.closed,
                     what + ": expected a refusal and a close, got " +
                         std::to_string(o.statuses.size()) + " answers");
        if (c.status != 0 && !o.statuses.empty())
          report.Check(o.statuses.front() == c.status, what + ": expected " +
                                                           std::to_string(c.status) + ", got " +
                                                           std::to_string(o.statuses.front()));
        // An empty answer list passes the checks above as long as the connection closed, so a
        // silent close is caught here for cases that name a status.
        report.Check(c.status == 0 || !o.statuses.empty(),
                     what + ": closed without the expected " + std::to_string(c.status));
        break;
      case Expect::kHandled:
        report.Check(answered == 1 && o.statuses.size() == 1,
                     what + ": expected one answer from the router");
        break;
      case Expect::kHandledThenClosed:
        report.Check(answered == 1 && o.statuses.size() == 1 && o.closed,
                     what + ": expected one answer from the router, then a close");
        break;
      // Nothing is required here beyond the status check above, but the number of router answers
      // still goes to to_log, so accepting the form without logging it fails later.
      case Expect::kEither: {
        std::string seen;
        for (int st : o.statuses) seen += (seen.empty() ? "" : ", ") + std::to_string(st);
        report.Figure("lenient form \"" + what + "\"", seen.empty() ? "closed, no answer" : seen);
        break;
      }
    }
    to_log.emplace_back(&c, answered);
  }
  // Must come before the log is read, or lines still on their way would look missing.
  part.Settle();
  RequestLog log(service.Api().Stdout());
  for (auto [c, lines] : to_log) {
    if (c->logged.empty()) continue;
    // Compared with the answers seen, not with the expectation: a refused case needs zero lines,
    // and an accepted lenient one needs a line for each answer.
    report.Check(log.CountId(c->logged) == lines,
                 Printable(c->name) + ": " + std::to_string(log.CountId(c->logged)) +
                     " log lines, expected " + std::to_string(lines));
  }
  report.Check(log.CountContaining("from 10.9.8.7 - ") == 1,
               "the client address from a trusted peer was not logged");
  report.Check(log.CountContaining("trailer-forged") == 0,
               "a request id from a trailer reached the log");
  report.Figure("malformed and oversized requests",
                std::to_string(cases.size()) + " sent: " + std::to_string(refused) +
                    " refused by the server, " + std::to_string(handled) +
                    " answered by the router, " + std::to_string(dropped) +
                    " closed without an answer; statuses " + StatusList(statuses));
  report.Figure("request log lines holding a raw UTF-8 C1 control (CSI)",
                std::to_string(log.CountContaining("\xc2\x9b")));
  report.Figure("longest request log line", std::to_string(log.LongestLine()) + " bytes");
}

void RunFlood(Service& service, int n, Report& report) {
  Part part(service, report, "pipelined flood");
  std::string all;
  for (int i = 0; i < n; ++i)
    all += "GET /v1/health HTTP/1.1\r\nHost: t\r\nX-Request-Id: flood-" + std::to_string(i) +
           "\r\n\r\n";
  testkit::Client c = testkit::Client::Connect(service.Port());
  auto start = Clock::now();
  // One write of every request, while this thread reads the answers.
  std::thread writer([&] { c.Send(all); });
  int ok = 0;
  for (int i = 0; i < n; ++i) {
    auto r = c.ReadResponse(false, 10s);
    // A missing answer ends the loop, and all requests after it count as unanswered through n -
    // ok.
    if (!r) break;
    if (r->result_int() == 200 && r->body() == "Good") ++ok;
  }
  auto took = Clock::now() - start;
  writer.join();
  part.AddHandled(static_cast<std::size_t>(ok));
  part.Settle();
  RequestLog log(service.Api().Stdout());
  int once = 0;
  // Adds one for an id found exactly once; a missing id and a repeated one both add nothing and so
  // lower the count.
  for (int i = 0; i < n; ++i) once += log.CountId("flood-" + std::to_string(i)) == 1;
  report.Figure("pipelined flood", std::to_string(n) + " requests (" + std::to_string(all.size()) +
                                       " bytes) in one write: " + std::to_string(ok) +
                                       " answered 200 in order in " + FormatMs(Millis(took)) +
                                       ", " + std::to_string(once) + " logged exactly once");
  report.Check(ok == n, "pipelined flood: " + std::to_string(n - ok) + " requests unanswered");
  report.Check(once == n, "pipelined flood: " + std::to_string(n - once) +
                              " requests not logged exactly once");
}

void RunResetsMidRequest(Service& service, int n, std::mt19937& rng, Report& report) {
  // Nothing is ever added to this part, so its Settle expects the log not to grow at all.
  Part part(service, report, "resets mid-request");
  constexpr int kBatch = 50;
  int reset = 0;
  // Sent in batches so that at most 50 connections are open at a time and each batch shares one
  // pause.
  for (int from = 0; from < n; from += kBatch) {
    std::vector<int> fds;
    for (int i = from; i < std::min(n, from + kBatch); ++i) {
      std::string id = "rq-" + std::to_string(i);
      // Every other one with a body, cut before its end.
      std::string raw = i % 2 == 0
                            ? Head("GET /v1/health HTTP/1.1", id)
                            : Head("POST /v1/health HTTP/1.1", id, "Content-Length: 64\r\n") +
                                  std::string(64, 'b');
      // Between one byte and all but the last, so a request is never empty and never complete. A
      // GET cut at its longest still lacks the final line feed, and a POST the last byte of its
      // body.
      std::size_t cut = std::uniform_int_distribution<std::size_t>(1, raw.size() - 1)(rng);
      int fd = ConnectLoopback(service.Port());
      // A failed connect is left out of fds, which makes reset fall short of n and fails the check
      // at the end.
      if (fd < 0) continue;
      SendAll(fd, std::string_view(raw).substr(0, cut));
      fds.push_back(fd);
    }
    // Let the server read what was sent, then reset.
    std::this_thread::sleep_for(20ms);
    for (int fd : fds) ResetClose(fd);
    reset += static_cast<int>(fds.size());
  }
  part.Settle();
  RequestLog log(service.Api().Stdout());
  // The opening bracket ties the match to the start of a logged id, so it finds every id of this
  // part, whatever its number.
  int logged = log.CountContaining("[rq-");
  report.Figure("resets mid-request", std::to_string(reset) + " connections reset with a request " +
                                          "partly sent, " + std::to_string(logged) + " logged");
  report.Check(reset == n, "resets mid-request: connections failed");
  report.Check(logged == 0, "resets mid-request: an incomplete request was logged");
}

// Sends pipelined requests without reading much of what comes back, then
// resets while the server still has answers to write. Returns how many
// answers were read.
int ResetMidResponse(int port, int conn, int pipeline) {
  std::string all;
  for (int i = 0; i < pipeline; ++i)
    all += "GET /v1/health HTTP/1.1\r\nHost: t\r\nX-Request-Id: rs-" + std::to_string(conn) + "-" +
           std::to_string(i) + "\r\n\r\n";
  int fd = ConnectLoopback(port);
  // Negative and hence below 100, so the caller counts the connection as bad.
  if (fd < 0) return -1;
  SetNonBlocking(fd);
  std::string_view rest = all;
  std::string unread;
  int answers = 0;
  auto give_up = Clock::now() + 10s;
  // Read the first hundred answers (and a little more), then reset.
  while (answers < 100 && Clock::now() < give_up) {
    // Writability is asked for only while something is unsent. Once all is written the socket
    // would be writable nearly always, and poll would return at once instead of waiting for
    // answers.
    pollfd p{fd, static_cast<short>(POLLIN | (rest.empty() ? 0 : POLLOUT)), 0};
    ::poll(&p, 1, 100);
    if ((p.revents & POLLOUT) && !rest.empty()) {
      ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n > 0) rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (p.revents & POLLIN) {
      // Small on purpose of the test: each turn takes in little, so answers are still waiting on
      // the server's side when the hundredth is counted.
      char buf[2048];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      unread.append(buf, static_cast<std::size_t>(n));
      // Holds the incomplete answer at the end of unread. It hides the outer rest, which is the
      // part of the requests not yet sent and is left untouched here.
      std::string rest;
      for (const auto& r : testkit::ParseResponses(unread, false, &rest, false))
        answers += r.result_int() == 200;
      unread.swap(rest);
    }
  }
  ResetClose(fd);
  return answers;
}

void RunResetsMidResponse(Service& service, int n, int pipeline, Report& report) {
  // No Part is used here, because the number of requests handled before the reset cannot be known
  // from the client's side.
  std::vector<int> read(static_cast<std::size_t>(n));
  for (int c = 0; c < n; ++c)
    read[static_cast<std::size_t>(c)] = ResetMidResponse(service.Port(), c, pipeline);
  // How many each connection had handled is known only from the log: the
  // logged ids must be the first m of its requests, each once, with m at
  // least the answers read.
  std::this_thread::sleep_for(500ms);
  std::size_t before = service.LogLines();
  // Passing the current length asks for no further lines, so an unchanged result means the log is
  // at rest. The next part depends on this, since it starts counting from the log's length.
  std::size_t settled = service.SettledLogLines(before);
  report.Check(settled == before, "resets mid-response: the log was still growing");
  RequestLog log(service.Api().Stdout());
  int min_handled = pipeline, max_handled = 0, bad = 0;
  for (int c = 0; c < n; ++c) {
    // The dash at the end keeps connection 1 from matching the ids of connection 12.
    std::string prefix = "rs-" + std::to_string(c) + "-";
    int m = 0;
    while (m < pipeline && log.CountId(prefix + std::to_string(m)) == 1) ++m;
    // m counts the unbroken run from request 0, the other side every line of this connection. If
    // 0, 1, 2 and 4 were logged, m is 3 but four lines match, so the gap shows; a request logged
    // twice shows in the same way.
    bool prefix_only = log.CountContaining("[" + prefix) == m;
    // Fewer log lines than answers read means an answer went unlogged. Fewer than 100 answers
    // means the connection failed or stalled before the reset, so it tested nothing.
    if (!prefix_only || m < read[static_cast<std::size_t>(c)] ||
        read[static_cast<std::size_t>(c)] < 100)
      ++bad;
    min_handled = std::min(min_handled, m);
    max_handled = std::max(max_handled, m);
  }
  report.Figure("resets mid-response",
                std::to_string(n) + " connections of " + std::to_string(pipeline) +
                    " pipelined requests reset after 100 answers read; handled and logged before "
                    "the reset: " +
                    std::to_string(min_handled) + " to " + std::to_string(max_handled) +
                    " per connection, each once, in order");
  report.Check(bad == 0, "resets mid-response: " + std::to_string(bad) +
                             " connections whose log lines are not their first requests, each "
                             "once");
}

// Mutations of a valid request, and plain random bytes: whatever comes of
// them, every answer from the router is logged once and nothing else is.
void RunMutations(Service& service, int mutations, int garbage, std::mt19937& rng, Report& report) {
  Part part(service, report, "mutated requests and random bytes");
  std::map<int, int> statuses;
  auto byte = [&] { return static_cast<char>(std::uniform_int_distribution<int>(0, 255)(rng)); };
  // An index from 0 to n - 1. n must not be zero, as n - 1 would wrap round to the largest value
  // and the index would miss the string.
  auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  int dropped = 0;
  for (int i = 0; i < mutations + garbage; ++i) {
    std::string raw;
    if (i < mutations) {
      raw = "POST /v1/health?m=" + std::to_string(i) + " HTTP/1.1\r\nHost: t\r\nX-Request-Id: mu-" +
            std::to_string(i) + "\r\nContent-Length: 5\r\n\r\nhello";
      // One to four edits. The request is far longer than four bytes and an edit removes one at
      // most, so raw never becomes empty and pick always has a range.
      int edits = 1 + static_cast<int>(pick(4));
      for (int e = 0; e < edits; ++e) {
        std::size_t at = pick(raw.size());
        switch (pick(4)) {
          case 0:
            raw[at] = byte();
            break;
          case 1:
            raw.erase(at, 1);
            break;
          case 2:
            raw.insert(at, 1, byte());
            break;
          default:
            // Copies one to eight bytes from anywhere in the request to another place, which can
            // double a digit, a line end or part of a header name. substr stops at the end of raw,
            // so a start near it just copies less.
            raw.insert(at, raw.substr(pick(raw.size()), 1 + pick(8)));
            break;
        }
      }
    } else {
      raw.resize(1 + pick(4096));
      for (char& b : raw) b = byte();
    }
    Outcome o = Exchange(service.Port(), raw);
    if (o.statuses.empty()) ++dropped;
    // One edited request may get several answers: if Content-Length shrinks from 5 to 0, "hello"
    // is left over and read as the start of another request.
    for (int s : o.statuses) {
      ++statuses[s];
      if (IsHandled(s)) part.AddHandled();
      report.Check(IsHandled(s) || IsRefusal(s),
                   "mutation " + std::to_string(i) + ": unexpected status " + std::to_string(s));
    }
  }
  part.Settle();
  report.Figure("mutated requests and random bytes",
                std::to_string(mutations) + " mutated requests and " + std::to_string(garbage) +
                    " random byte strings: " + std::to_string(part.Handled()) +
                    " answered by the router (all logged once), " + std::to_string(dropped) +
                    " closed without an answer; statuses " + StatusList(statuses));
}

}  // namespace

void RunHostileInputs(Service& service, const HostileInputsOptions& options, Report& report) {
  // One generator serves the cut points and then the mutations, so a different number of resets
  // also changes the mutations produced by the same seed.
  std::mt19937 rng(options.seed);
  RunCases(service, report);
  RunFlood(service, options.flood, report);
  RunResetsMidRequest(service, options.resets_mid_request, rng, report);
  RunResetsMidResponse(service, options.resets_mid_response, options.mid_response_pipeline, report);
  RunMutations(service, options.mutations, options.garbage, rng, report);

  // Still serving, nothing reported as a failure, and the log whole.
  auto health = ProbeHealth(service.Port());
  report.Check(health.has_value(), "the service no longer answers /v1/health");
  report.Check(service.Alive(), "the service exited");
  // Read again at the end, so the format check covers the lines of all the parts together.
  RequestLog log(service.Api().Stdout());
  auto malformed = log.Malformed();
  report.Figure("request log lines", std::to_string(log.Lines()) + ", " +
                                         std::to_string(malformed.size()) + " not well-formed");
  // Each bad line becomes a failed check of its own, five at most, so that a broken log does not
  // flood the report; the figure above gives the full number.
  for (std::size_t i = 0; i < std::min<std::size_t>(malformed.size(), 5); ++i)
    report.Check(false, "malformed log line: " + malformed[i]);
  std::string err = service.Api().Stderr();
  report.Check(err.find("panic") == std::string::npos,
               "the process log reports a failure:\n" + err.substr(0, 2000));
}

}  // namespace hostile
