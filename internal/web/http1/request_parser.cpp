#include "internal/web/http1/request_parser.hpp"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <cstring>

#include "internal/web/http1/token.hpp"

namespace web::http1 {

namespace http = boost::beast::http;

RequestParser::RequestParser(RequestSlot& slot, std::size_t max_header_bytes,
                             std::size_t max_body_bytes)
    : slot_(slot), max_header_bytes_(max_header_bytes) {
  slot_.Reset();
  header_limit(static_cast<std::uint32_t>(max_header_bytes));
  body_limit(max_body_bytes);
  eager(false);  // stop after the header so it can be checked before the body
}

void RequestParser::Refuse(Refusal why, error_code& ec) {
  refusal_ = why;
  ec = http::error::bad_value;
}

namespace {

// The size of the head at the start of bytes: up to the end of its first
// empty line, "\r\n" or (refused by the grammar, but refused at once) a bare
// "\n" after a line feed; npos while no empty line is in. The search starts
// at from, to skip what an earlier call searched.
std::size_t HeadSize(std::string_view bytes, std::size_t from) {
  const char* data = bytes.data();
  std::size_t size = bytes.size();
  for (std::size_t i = from; i < size; ++i) {
    const auto* lf = static_cast<const char*>(std::memchr(data + i, '\n', size - i));
    if (lf == nullptr) break;
    i = static_cast<std::size_t>(lf - data);
    if (i + 1 < size && data[i + 1] == '\n') return i + 2;
    if (i + 2 < size && data[i + 1] == '\r' && data[i + 2] == '\n') return i + 3;
  }
  return std::string_view::npos;
}

// Whether line, a whole chunk line with its CR LF, is one as the grammar
// reads it: a hex size, then extensions. Asks the grammar itself, so the
// answer is the one it gives once the line is parsed.
bool IsChunkLine(std::string_view line) {
  using Grammar = boost::beast::http::detail::basic_parser_base;
  const char* it = line.data();
  std::uint64_t size = 0;
  if (!Grammar::parse_hex(it, size)) return false;
  boost::beast::error_code ec;
  Grammar::parse_chunk_extensions(it, line.data() + line.size(), ec);
  return !ec && it == line.data() + line.size() - 2;
}

// The next chunk line in unparsed bytes: after the line break that ends the
// previous chunk's data, up to its own CR LF or, while that is not in, up to
// what has arrived (a last CR may begin the CR LF).
struct ChunkLine {
  std::string_view rest;  // from the line's start
  std::size_t eol;        // npos while the line is not whole
  std::size_t length;     // as a whole line is measured once parsed
};

ChunkLine NextChunkLine(std::string_view unparsed) {
  std::string_view rest = unparsed;
  if (!rest.empty() && rest.front() == '\r') rest.remove_prefix(1);
  if (!rest.empty() && rest.front() == '\n') rest.remove_prefix(1);
  std::size_t eol = rest.find("\r\n");
  std::size_t length = eol;
  if (eol == std::string_view::npos) {
    length = rest.size();
    if (!rest.empty() && rest.back() == '\r') --length;
  }
  return {rest, eol, length};
}

}  // namespace

std::size_t RequestParser::Put(std::string_view input, error_code& ec) {
  input_ = input;
  if (!is_header_done()) return PutHead(input, ec);
  std::size_t used = put(boost::asio::buffer(input.data(), input.size()), ec);
  if (ec == http::error::need_more && chunked()) CheckChunkBacklog(input.substr(used), ec);
  // The grammar weighs a whole chunk line's size against the body's bound
  // before its length is measured; a line still arriving is refused for its
  // length alone, so a line past both bounds is refused for its length.
  if (ec == http::error::body_limit && chunked() &&
      NextChunkLine(input.substr(used)).length > kMaxChunkLine) {
    Refuse(Refusal::kBadRequest, ec);
  }
  return used;
}

// The grammar consumes the header fields that are complete and keeps the
// rest for later, so a head cut into reads would be checked piece by piece,
// and what a check sees would depend on where the cuts fall. It is handed
// the head in one piece instead, once the head's end is in: every head is
// read as if it had come in one read. Until then the head waits unparsed,
// and only its newly arrived bytes are searched for the end.
std::size_t RequestParser::PutHead(std::string_view input, error_code& ec) {
  std::size_t size = HeadSize(input, head_searched_);
  if (size == std::string_view::npos || size > max_header_bytes_) {
    // A malformed request line is refused as soon as it shows, as the
    // grammar would refuse it: a client that is not speaking HTTP gets its
    // answer at once, and before any complaint about the head's size.
    if (!RequestLineFits(input)) {
      Refuse(Refusal::kBadRequest, ec);
    } else if (size != std::string_view::npos || input.size() >= max_header_bytes_) {
      Refuse(Refusal::kHeaderTooLarge, ec);
    } else {
      // A line feed in the last two bytes may yet start the empty line.
      head_searched_ = input.size() < 2 ? 0 : input.size() - 2;
      ec = http::error::need_more;
    }
    return 0;
  }
  std::string_view head = input.substr(0, size);
  header_bytes_ = head.size();
  input_ = head;
  std::size_t used = put(boost::asio::buffer(head.data(), head.size()), ec);
  if (ec == http::error::need_more) {
    // Not a head after all, as the grammar reads it.
    Refuse(Refusal::kBadRequest, ec);
  } else if (ec == http::error::bad_version && refusal_ == Refusal::kNone) {
    // The grammar reports versions it does not read as it does a malformed
    // request line (its grammar for the line is the one RequestLineFits
    // follows); only a well-formed line is refused for its version.
    refusal_ = RequestLineFits(head) && line_part_ == LinePart::kDone ? Refusal::kVersion
                                                                      : Refusal::kBadRequest;
  }
  return used;
}

// Follows the request line through the bytes not checked yet, within the
// head's bound: method SP request-target SP "HTTP/" DIGIT "." DIGIT CRLF, with
// a token for the method and visible bytes (0x80-0xFF included) for the
// target, as the grammar reads it. False once the bytes cannot begin such a
// line.
bool RequestParser::RequestLineFits(std::string_view head) {
  constexpr std::string_view kVersionForm = "HTTP/0.0\r\n";  // 0: any digit
  std::size_t end = std::min(head.size(), max_header_bytes_);
  for (; line_checked_ < end && line_part_ != LinePart::kDone; ++line_checked_) {
    auto c = static_cast<unsigned char>(head[line_checked_]);
    switch (line_part_) {
      case LinePart::kMethod:
      case LinePart::kTarget: {
        bool in_part = line_part_ == LinePart::kMethod ? IsTokenChar(c) : c > ' ' && c != 0x7f;
        if (in_part) {
          ++line_part_size_;
          break;
        }
        if (c != ' ' || line_part_size_ == 0) return false;
        line_part_ = line_part_ == LinePart::kMethod ? LinePart::kTarget : LinePart::kVersion;
        line_part_size_ = 0;
        break;
      }
      case LinePart::kVersion: {
        char want = kVersionForm[line_part_size_];
        if (want == '0' ? c < '0' || c > '9' : c != static_cast<unsigned char>(want)) return false;
        if (++line_part_size_ == kVersionForm.size()) line_part_ = LinePart::kDone;
        break;
      }
      case LinePart::kDone:
        break;
    }
  }
  return true;
}

void RequestParser::CheckChunkBacklog(std::string_view unparsed, error_code& ec) {
  // Measured as a whole line is once parsed (on_chunk_header_impl), so the
  // bound is the same however the line arrives.
  auto [rest, eol, line] = NextChunkLine(unparsed);
  if (line > kMaxChunkLine) return Refuse(Refusal::kBadRequest, ec);
  if (eol == std::string_view::npos) return;
  // A whole line that is still unparsed is the last chunk's, waiting for the
  // end of its trailers. The grammar checks the line before their size once
  // they are in, and so does this; they share the head's bound.
  if (!IsChunkLine(rest.substr(0, eol + 2))) return Refuse(Refusal::kBadRequest, ec);
  if (header_bytes_ + (rest.size() - eol - 2) > max_header_bytes_) {
    return Refuse(Refusal::kHeaderTooLarge, ec);
  }
}

}  // namespace web::http1
