#include "internal/web/json_reader.hpp"

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/value_stack.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "internal/text/fold.hpp"
#include "internal/text/trim.hpp"

namespace web {

namespace {

namespace json = boost::json;

ErrorResponse Refused(int status, std::string_view code, std::string message,
                      std::string_view field = {}) {
  return {status, std::string(code), std::move(message), std::string(field)};
}

std::string Quoted(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out += '"';
  out += name;
  out += '"';
  return out;
}

// "application/json", any case, with or without parameters: JSON has no
// parameter that changes how it is read.
bool IsJson(std::string_view content_type) {
  std::string_view type = content_type.substr(0, content_type.find(';'));
  return text::EqualFold(text::Trim(type), "application/json");
}

// Builds the value as Boost.JSON's own parser does, and refuses an object
// that names a key twice, which that parser would let the last one win:
// two values for one field leave the client and the route disagreeing on
// what was sent.
// The member names are the ones basic_parser calls.
// NOLINTBEGIN(readability-identifier-naming)
class StrictHandler {
 public:
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  // The arena that holds the value holds the parser's working stack too.
  explicit StrictHandler(const json::storage_ptr& sp) : stack_(sp) { stack_.reset(sp); }

  json::value Release() { return stack_.release(); }
  // The key named twice, when that stopped the parser.
  const std::string& Duplicate() const { return duplicate_; }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) {
    starts_.push_back(keys_.size());
    return true;
  }
  bool on_object_end(std::size_t n, json::error_code& ec) {
    // Sorted once per object, so that many keys cost n log n, not n squared.
    auto first = keys_.begin() + static_cast<std::ptrdiff_t>(starts_.back());
    starts_.pop_back();
    std::sort(first, keys_.end());
    auto twice = std::adjacent_find(first, keys_.end());
    if (twice != keys_.end()) {
      duplicate_ = *twice;
      ec = json::error::syntax;
      return false;
    }
    keys_.erase(first, keys_.end());
    stack_.push_object(n);
    return true;
  }
  bool on_array_begin(json::error_code&) { return true; }
  bool on_array_end(std::size_t n, json::error_code&) {
    stack_.push_array(n);
    return true;
  }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    stack_.push_chars(s);
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    stack_.push_key(s);
    key_.append(s.data(), s.size());
    keys_.push_back(std::move(key_));
    key_.clear();
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    stack_.push_chars(s);
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    stack_.push_string(s);
    return true;
  }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t i, json::string_view, json::error_code&) {
    stack_.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, json::string_view, json::error_code&) {
    stack_.push_uint64(u);
    return true;
  }
  bool on_double(double d, json::string_view, json::error_code&) {
    stack_.push_double(d);
    return true;
  }
  bool on_bool(bool b, json::error_code&) {
    stack_.push_bool(b);
    return true;
  }
  bool on_null(json::error_code&) {
    stack_.push_null();
    return true;
  }
  // Comments are refused by the options; these are never called.
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  json::value_stack stack_;
  std::vector<std::string> keys_;    // of the objects open, outermost first
  std::vector<std::size_t> starts_;  // where each open object's keys begin
  std::string key_;                  // the key read in parts so far
  std::string duplicate_;
};
// NOLINTEND(readability-identifier-naming)

}  // namespace

void throw_exception_from_error(const ErrorResponse& e, const boost::source_location&) {
  throw std::logic_error("JSON input refused: " + e.code);
}

JsonInput<json::object> ReadJsonObject(const Request& r, std::span<const std::string_view> allowed,
                                       json::storage_ptr sp) {
  auto refuse = [](ErrorResponse e) -> JsonInput<json::object> {
    return {boost::system::in_place_error, std::move(e)};
  };
  if (!IsJson(r.Header("Content-Type"))) {
    return refuse(Refused(415, "unsupported_media_type", "the body must be application/json"));
  }
  std::string_view body = r.Body();
  if (body.size() > kMaxJsonBody) {
    return refuse(Refused(413, "body_too_large",
                          "the body is larger than " + std::to_string(kMaxJsonBody) + " bytes"));
  }

  // Standard JSON only: no comments, trailing commas or invalid UTF-8.
  json::basic_parser<StrictHandler> parser(json::parse_options{}, sp);
  json::error_code ec;
  std::size_t read = parser.write_some(false, body.data(), body.size(), ec);
  // The parser stops after one document: anything but white space after it
  // is a second one.
  if (!ec && read < body.size()) ec = json::error::extra_data;
  const std::string& duplicate = parser.handler().Duplicate();
  if (!duplicate.empty()) {
    return refuse(
        Refused(400, "duplicate_field", Quoted(duplicate) + " appears more than once", duplicate));
  }
  if (ec) {
    return refuse(Refused(
        400, "malformed_json",
        "the body is not valid JSON: " + ec.message() + " at byte " + std::to_string(read)));
  }
  json::value value = parser.handler().Release();
  json::object* object = value.if_object();
  if (object == nullptr) {
    return refuse(Refused(400, "not_an_object", "the body must be a JSON object"));
  }
  for (const auto& member : *object) {
    std::string_view key = member.key();
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
      return refuse(
          Refused(400, "unknown_field", Quoted(key) + " is not a field of this request", key));
    }
  }
  return {boost::system::in_place_value, std::move(*object)};
}

namespace json_detail {

ErrorResponse MissingField(std::string_view name) {
  return Refused(400, "missing_field", Quoted(name) + " is required", name);
}

ErrorResponse WrongType(std::string_view name, std::string_view kind, bool nullable) {
  std::string message = Quoted(name);
  if (kind.empty()) {
    message += " has the wrong type";
  } else {
    message += " must be ";
    message += kind;
    if (nullable) message += " or null";
  }
  return Refused(400, "wrong_type", std::move(message), name);
}

}  // namespace json_detail

}  // namespace web
