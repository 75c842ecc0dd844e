#include "internal/web/request_parser.hpp"

#include <boost/beast/http/error.hpp>

#include "internal/web/headers.hpp"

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
  spans.clear();
  data.headers.Clear();
  data.body = {};
  data.host = {};
  data.path.clear();
}

RequestParser::RequestParser(RequestSlot& slot, std::size_t max_header_bytes,
                             std::size_t max_body_bytes)
    : slot_(slot) {
  slot_.Reset();
  header_limit(static_cast<std::uint32_t>(max_header_bytes));
  body_limit(max_body_bytes);
  eager(false);  // stop after the header so it can be checked before the body
}

void RequestParser::Refuse(Refusal why, error_code& ec) {
  refusal_ = why;
  ec = http::error::bad_value;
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

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

void RequestParser::on_field_impl(http::field name, string_view name_string, string_view value,
                                  error_code& ec) {
  switch (name) {
    case http::field::host:
      ++hosts_;
      break;
    case http::field::content_length:
      // Repeated lengths are tolerated only when they all agree.
      if (content_lengths_++ == 0) {
        first_length_copy_.assign(Trim({value.data(), value.size()}));
      } else if (Trim({value.data(), value.size()}) != first_length_copy_) {
        return Refuse(Refusal::kBadRequest, ec);
      }
      break;
    case http::field::transfer_encoding: {
      transfer_encoding_ = true;
      std::string_view v(value.data(), value.size());
      std::size_t comma = v.rfind(',');
      std::string_view last = Trim(comma == std::string_view::npos ? v : v.substr(comma + 1));
      chunked_last_ = EqualFold(last, "chunked");
      break;
    }
    case http::field::expect:
      if (EqualFold(Trim({value.data(), value.size()}), "100-continue")) {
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
  if (transfer_encoding_ && (content_lengths_ > 0 || !chunked_last_)) {
    return Refuse(Refusal::kBadRequest, ec);
  }
  if (slot_.data.version_minor >= 1 && hosts_ != 1) return Refuse(Refusal::kBadRequest, ec);
  if (hosts_ > 1) return Refuse(Refusal::kBadRequest, ec);
  if (expect_other_) return Refuse(Refusal::kExpectation, ec);

  // The store no longer grows for this request: views into it stay valid.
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

void RequestParser::on_chunk_header_impl(std::uint64_t, string_view, error_code&) {}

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
  if (ec == http::error::bad_version) return Refusal::kVersion;
  return Refusal::kBadRequest;
}

}  // namespace web
