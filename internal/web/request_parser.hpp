#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/web/request.hpp"

namespace web {

// What a request was refused for, when the parser refuses it.
enum class Refusal { kNone, kBadRequest, kHeaderTooLarge, kBodyTooLarge, kVersion, kExpectation };

// Everything one request needs while it is read and handled; reused from
// request to request so the common path allocates nothing.
struct RequestSlot {
  RequestData data;
  std::string store;  // method, target and header fields, back to back
  std::string body;
  struct FieldSpan {
    std::uint32_t name_at, name_len, value_at, value_len;
  };
  std::vector<FieldSpan> spans;
  std::uint32_t method_at = 0, method_len = 0, target_at = 0, target_len = 0;

  // Drops what the last request left, keeping capacity unless it grew large.
  void Reset();
};

// Reads one request into a RequestSlot. On top of the HTTP grammar it
// refuses every ambiguous framing that request smuggling relies on, a
// missing or repeated Host in HTTP/1.1, and versions other than 1.x.
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  RequestParser(RequestSlot& slot, std::size_t max_header_bytes, std::size_t max_body_bytes);

  Refusal refusal() const { return refusal_; }
  bool expects_continue() const { return expect_continue_; }

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb, string_view method, string_view target,
                       int version, error_code& ec) override;
  void on_response_impl(int, string_view, int, error_code& ec) override;
  void on_field_impl(boost::beast::http::field name, string_view name_string, string_view value,
                     error_code& ec) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(boost::optional<std::uint64_t> const& content_length,
                         error_code& ec) override;
  std::size_t on_body_impl(string_view body, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t size, string_view extensions, error_code& ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t remain, string_view body, error_code& ec) override;
  void on_finish_impl(error_code& ec) override;

  void Refuse(Refusal why, error_code& ec);
  std::uint32_t Store(string_view text);

  RequestSlot& slot_;
  Refusal refusal_ = Refusal::kNone;
  int hosts_ = 0;
  int content_lengths_ = 0;
  std::string_view first_content_length_;  // valid during on_field_impl calls only
  std::string first_length_copy_;
  bool transfer_encoding_ = false;
  bool chunked_last_ = false;
  bool expect_continue_ = false;
  bool expect_other_ = false;
};

// The refusal for a parse error the grammar itself raised.
Refusal RefusalFor(const boost::beast::error_code& ec);

}  // namespace web
