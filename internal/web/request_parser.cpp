#include "internal/web/request_parser.hpp"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <cstring>

#include "internal/text/hex.hpp"
#include "internal/web/headers.hpp"
#include "internal/web/host.hpp"
#include "internal/web/token.hpp"

namespace web {

namespace http = boost::beast::http;

void RequestSlot::Reset() {
  // A request with an unusually large header or body should not pin that
  // memory for the life of the worker.
  constexpr std::size_t kKeep = 64 * 1024;
  if (store.capacity() > kKeep)
    std::string().swap(store);
  else
    store.clear();
  if (body.capacity() > kKeep)
    std::string().swap(body);
  else
    body.clear();
  for (std::string* buffer : {&response_body, &out}) {
    if (buffer->capacity() > kKeep)
      std::string().swap(*buffer);
    else
      buffer->clear();
  }
  response_headers.Clear();
  spans.clear();
  data.headers.Clear();
  data.body = {};
  data.host = {};
  data.path.clear();
}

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

}  // namespace

std::size_t RequestParser::Put(std::string_view input, error_code& ec) {
  input_ = input;
  if (!is_header_done()) return PutHead(input, ec);
  std::size_t used = put(boost::asio::buffer(input.data(), input.size()), ec);
  if (ec == http::error::need_more && chunked()) CheckChunkBacklog(input.substr(used), ec);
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
  // The line break that ends the previous chunk's data comes first.
  std::string_view rest = unparsed;
  if (!rest.empty() && rest.front() == '\r') rest.remove_prefix(1);
  if (!rest.empty() && rest.front() == '\n') rest.remove_prefix(1);
  // Measured as a whole line is once parsed (on_chunk_header_impl), so the
  // bound is the same however the line arrives.
  std::size_t eol = rest.find("\r\n");
  std::size_t line = eol;
  if (eol == std::string_view::npos) {
    line = rest.size();
    if (!rest.empty() && rest.back() == '\r') --line;
  }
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

std::uint32_t RequestParser::Store(string_view text) {
  auto at = static_cast<std::uint32_t>(slot_.store.size());
  slot_.store.append(text.data(), text.size());
  return at;
}

void RequestParser::on_request_impl(http::verb, string_view method, string_view target, int version,
                                    error_code& ec) {
  if (version / 10 != 1) return Refuse(Refusal::kVersion, ec);
  slot_.data.version_major = version / 10;
  slot_.data.version_minor = version % 10;
  slot_.method_len = static_cast<std::uint32_t>(method.size());
  slot_.method_at = Store(method);
  slot_.target_len = static_cast<std::uint32_t>(target.size());
  slot_.target_at = Store(target);
}

void RequestParser::on_response_impl(int, string_view, int, error_code& ec) {
  ec = http::error::bad_method;
}

// Parses one Transfer-Encoding line: a list of codings, each a token with
// optional parameters. Only chunked is implemented, and only once.
void RequestParser::CheckTransferEncoding(std::string_view v, error_code& ec) {
  std::size_t i = 0;
  auto skip_space = [&] {
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
  };
  auto token = [&] {
    std::size_t start = i;
    while (i < v.size() && IsTokenChar(static_cast<unsigned char>(v[i]))) ++i;
    return v.substr(start, i - start);
  };
  auto quoted = [&] {
    if (i >= v.size() || v[i] != '"') return false;
    for (++i; i < v.size(); ++i) {
      if (v[i] == '"') {
        ++i;
        return true;
      }
      if (v[i] == '\\') ++i;
    }
    return false;
  };
  bool unsupported = false;
  for (;;) {
    skip_space();
    std::string_view coding = token();
    if (coding.empty()) return Refuse(Refusal::kBadRequest, ec);
    bool has_parameters = false;
    for (skip_space(); i < v.size() && v[i] == ';'; skip_space()) {
      ++i;
      skip_space();
      if (token().empty()) return Refuse(Refusal::kBadRequest, ec);
      skip_space();
      if (i >= v.size() || v[i] != '=') return Refuse(Refusal::kBadRequest, ec);
      ++i;
      skip_space();
      if (token().empty() && !quoted()) return Refuse(Refusal::kBadRequest, ec);
      has_parameters = true;
    }
    if (EqualFold(coding, "chunked")) {
      // chunked takes no parameters and is applied once.
      if (has_parameters || ++chunked_ > 1) return Refuse(Refusal::kBadRequest, ec);
    } else {
      unsupported = true;
    }
    if (i == v.size()) break;
    if (v[i] != ',') return Refuse(Refusal::kBadRequest, ec);
    ++i;
  }
  if (unsupported) Refuse(Refusal::kNotImplemented, ec);
}

void RequestParser::on_field_impl(http::field name, string_view name_string, string_view value,
                                  error_code& ec) {
  // Folded lines (a line break followed by white space) are obsolete and
  // read differently by different parsers: refused rather than unfolded.
  // The grammar has seen the byte after the field's first line break, so it
  // is in the input.
  const char* after_name = name_string.data() + name_string.size();
  const char* input_end = input_.data() + input_.size();
  const auto* lf = static_cast<const char*>(
      std::memchr(after_name, '\n', static_cast<std::size_t>(input_end - after_name)));
  if (lf != nullptr && lf + 1 < input_end && (lf[1] == ' ' || lf[1] == '\t')) {
    return Refuse(Refusal::kBadRequest, ec);
  }
  if (++fields_ > kMaxFields) return Refuse(Refusal::kHeaderTooLarge, ec);
  // Trailer fields are read and dropped: nothing downstream reads them, and
  // keeping them would let views into the header storage move. Their bytes
  // were counted with the last chunk.
  if (is_header_done()) return;
  switch (name) {
    case http::field::host:
      ++hosts_;
      if (!IsValidHost(value)) return Refuse(Refusal::kBadRequest, ec);
      break;
    case http::field::content_length:
      // Repeated lengths are tolerated only when they all agree; a list of
      // lengths in one field is not.
      if (value.find(',') != string_view::npos) return Refuse(Refusal::kBadRequest, ec);
      if (content_lengths_++ == 0) {
        first_length_copy_.assign(value);
      } else if (value != first_length_copy_) {
        return Refuse(Refusal::kBadRequest, ec);
      }
      break;
    case http::field::transfer_encoding:
      transfer_encoding_ = true;
      CheckTransferEncoding(value, ec);
      if (ec) return;
      break;
    case http::field::expect:
      if (EqualFold(value, "100-continue")) {
        expect_continue_ = true;
      } else {
        expect_other_ = true;
      }
      break;
    default:
      break;
  }
  RequestSlot::FieldSpan span;
  span.name_len = static_cast<std::uint32_t>(name_string.size());
  span.name_at = Store(name_string);
  span.value_len = static_cast<std::uint32_t>(value.size());
  span.value_at = Store(value);
  slot_.spans.push_back(span);
}

void RequestParser::on_header_impl(error_code& ec) {
  if (transfer_encoding_ && (content_lengths_ > 0 || chunked_ != 1)) {
    return Refuse(Refusal::kBadRequest, ec);
  }
  // HTTP/1.0 has no transfer codings: the body is read as chunked, but the
  // connection is not trusted for another request.
  must_close_ = transfer_encoding_ && slot_.data.version_minor == 0;
  if (slot_.data.version_minor >= 1 && hosts_ != 1) return Refuse(Refusal::kBadRequest, ec);
  if (hosts_ > 1) return Refuse(Refusal::kBadRequest, ec);
  if (expect_other_) return Refuse(Refusal::kExpectation, ec);

  // Trailers are not stored, so the store no longer grows for this request:
  // views into it stay valid.
  const std::string& s = slot_.store;
  auto view = [&s](std::uint32_t at, std::uint32_t len) {
    return std::string_view(s).substr(at, len);
  };
  RequestData& d = slot_.data;
  d.method = view(slot_.method_at, slot_.method_len);
  d.target = view(slot_.target_at, slot_.target_len);
  for (const auto& span : slot_.spans) {
    d.headers.Add(view(span.name_at, span.name_len), view(span.value_at, span.value_len));
  }
}

void RequestParser::on_body_init_impl(boost::optional<std::uint64_t> const& content_length,
                                      error_code&) {
  if (content_length) slot_.body.reserve(static_cast<std::size_t>(*content_length));
}

std::size_t RequestParser::on_body_impl(string_view body, error_code&) {
  slot_.body.append(body.data(), body.size());
  return body.size();
}

void RequestParser::on_chunk_header_impl(std::uint64_t size, string_view extensions,
                                         error_code& ec) {
  // The size's digits come right before the extensions, on the same line.
  const char* line = extensions.data();
  while (line > input_.data() && text::IsHex(line[-1])) --line;
  const char* line_end = extensions.data() + extensions.size();
  if (static_cast<std::size_t>(line_end - line) > kMaxChunkLine) {
    return Refuse(Refusal::kBadRequest, ec);
  }
  if (size != 0) return;
  // The last chunk is parsed with its whole trailer section, which ends at
  // the first empty line; the section is bounded before any of its fields
  // are read, as it is while it arrives (CheckChunkBacklog).
  std::string_view rest(line_end,
                        static_cast<std::size_t>(input_.data() + input_.size() - line_end));
  std::size_t end = rest.find("\r\n\r\n");
  std::size_t trailers = end == std::string_view::npos ? rest.size() - 2 : end + 2;
  if (header_bytes_ + trailers > max_header_bytes_) Refuse(Refusal::kHeaderTooLarge, ec);
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code&) {
  slot_.body.append(body.data(), body.size());
  return body.size();
}

void RequestParser::on_finish_impl(error_code&) {
  slot_.data.body = slot_.body;
}

Refusal RefusalFor(const boost::beast::error_code& ec) {
  if (ec == http::error::header_limit) return Refusal::kHeaderTooLarge;
  if (ec == http::error::body_limit) return Refusal::kBodyTooLarge;
  // A version the grammar cannot read is a malformed request line, not an
  // unsupported version (those are refused once read).
  return Refusal::kBadRequest;
}

}  // namespace web
