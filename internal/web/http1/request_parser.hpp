#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "internal/web/http1/refusal.hpp"
#include "internal/web/http1/request_slot.hpp"

namespace web::http1 {

// Reads one request into a RequestSlot. On top of the HTTP grammar it
// refuses every ambiguous framing that request smuggling relies on (a
// Transfer-Encoding other than exactly "chunked", a length beside it or a
// list of lengths, folded lines), a missing, repeated or malformed Host, and
// versions other than 1.x; and it bounds every part of the request: the
// header section in bytes and fields, chunk lines, and trailers, which count
// against the header limit and are read but not kept.
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  // Most header fields (trailer fields included) in one request.
  static constexpr std::size_t kMaxFields = 1000;
  // Longest chunk-size line, extensions included.
  static constexpr std::size_t kMaxChunkLine = 4096;

  RequestParser(RequestSlot& slot, std::size_t max_header_bytes, std::size_t max_body_bytes);

  // Parses what it can of input, as basic_parser::put does, except that the
  // head is parsed only once all of it is in, and applies the limits that
  // need to see the bytes not yet parsed.
  std::size_t Put(std::string_view input, boost::beast::error_code& ec);

  Refusal WhyRefused() const { return refusal_; }
  bool ExpectsContinue() const { return expect_continue_; }
  // The request may be answered, but its framing does not allow reading
  // another request after it on the same connection.
  bool MustClose() const { return must_close_; }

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

  std::size_t PutHead(std::string_view input, error_code& ec);
  bool RequestLineFits(std::string_view head);
  void Refuse(Refusal why, error_code& ec);
  std::uint32_t Store(string_view text);
  void CheckTransferEncoding(std::string_view value, error_code& ec);
  // Bounds what waits unparsed after a chunk: a chunk line, or the last
  // chunk and its trailers.
  void CheckChunkBacklog(std::string_view unparsed, error_code& ec);

  RequestSlot& slot_;
  std::size_t max_header_bytes_;
  // The whole head's size, once it is in; the trailers' bound starts there.
  std::size_t header_bytes_ = 0;
  // How much of the unparsed head is known to hold no end of the head.
  std::size_t head_searched_ = 0;
  // How far the request line has been followed, and where that got to.
  enum class LinePart : std::uint8_t { kMethod, kTarget, kVersion, kDone };
  LinePart line_part_ = LinePart::kMethod;
  std::size_t line_part_size_ = 0;
  std::size_t line_checked_ = 0;
  // The bytes the grammar is parsing, which its callbacks see views into.
  std::string_view input_;
  std::size_t fields_ = 0;
  Refusal refusal_ = Refusal::kNone;
  int hosts_ = 0;
  int content_lengths_ = 0;
  std::string first_length_copy_;
  int chunked_ = 0;
  bool transfer_encoding_ = false;
  bool expect_continue_ = false;
  bool expect_other_ = false;
  bool must_close_ = false;
};

// The refusal for a parse error the grammar itself raised.
Refusal RefusalFor(const boost::beast::error_code& ec);

}  // namespace web::http1
