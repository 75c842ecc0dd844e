#include <boost/beast/http/error.hpp>

#include "internal/text/fold.hpp"
#include "internal/text/hex.hpp"
#include "internal/web/headers.hpp"
#include "internal/web/http1/host.hpp"
#include "internal/web/http1/request_parser.hpp"
#include "internal/web/http1/token.hpp"

// The grammar's callbacks: where each part of a request goes, and the checks
// each part gets on its way there.

namespace web::http1 {

namespace http = boost::beast::http;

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
    if (text::EqualFold(coding, "chunked")) {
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
      if (text::EqualFold(value, "100-continue")) {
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

}  // namespace web::http1
