#pragma once

#include <array>
#include <boost/assert/source_location.hpp>
#include <boost/json/conversion.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value_to.hpp>
#include <boost/system/result.hpp>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "internal/web/error_response.hpp"
#include "internal/web/request.hpp"

namespace web {

// The largest JSON body a route reads, well below what the server takes in
// (10 MiB): a request larger than this is no record a client writes.
inline constexpr std::size_t kMaxJsonBody = 1 << 20;

// A request's input, or the answer that refuses it (400, 413 or 415).
template <class T>
using JsonInput = boost::system::result<T, ErrorResponse>;

// For JsonInput::value() on a refusal: a route that answers with the refusal
// never calls it.
[[noreturn]] void throw_exception_from_error(const ErrorResponse& e,
                                             const boost::source_location& loc);

// One member of T read from the field name of a JSON object. Its type is
// anything boost::json::value_to accepts (std::optional for a field that may
// be null); it must own its text, as the parsed body is gone once read.
template <class T, class F>
struct JsonField {
  static_assert(!std::is_same_v<F, std::string_view>, "the body is freed once read");
  std::string_view name;
  F T::*member;
  bool required;
};

template <class T, class F>
constexpr JsonField<T, F> RequiredField(std::string_view name, F T::*member) {
  return {name, member, true};
}
// Absent, the member keeps the value T's default constructor gave it.
template <class T, class F>
constexpr JsonField<T, F> OptionalField(std::string_view name, F T::*member) {
  return {name, member, false};
}

// The fields a route reads into T; no other key is accepted.
//
//   constexpr web::JsonFields kNewPost{web::RequiredField("title", &NewPost::title),
//                                      web::OptionalField("tags", &NewPost::tags)};
template <class T, class... Fs>
class JsonFields {
 public:
  constexpr explicit JsonFields(JsonField<T, Fs>... fields)
      : fields_(fields...), names_{fields.name...} {}

  std::span<const std::string_view> Names() const { return names_; }
  template <class Fn>
  void ForEach(Fn&& fn) const {
    std::apply([&](const auto&... field) { (fn(field), ...); }, fields_);
  }

 private:
  std::tuple<JsonField<T, Fs>...> fields_;
  std::array<std::string_view, sizeof...(Fs)> names_;
};

// The body of r as a JSON object whose keys are all in allowed, allocated
// from sp: checks the media type (415), the size (413), then parses strictly
// (400): standard JSON only, no key twice in an object, an object at the top.
JsonInput<boost::json::object> ReadJsonObject(const Request& r,
                                              std::span<const std::string_view> allowed,
                                              boost::json::storage_ptr sp = {});

namespace json_detail {

ErrorResponse MissingField(std::string_view name);
// kind: what the field must be ("an integer"); empty when it cannot be told.
ErrorResponse WrongType(std::string_view name, std::string_view kind, bool nullable);

template <class F>
struct Nullable : std::false_type {
  using Type = F;
};
template <class U>
struct Nullable<std::optional<U>> : std::true_type {
  using Type = U;
};

template <class F>
constexpr std::string_view Kind() {
  if constexpr (std::is_same_v<F, bool>) {
    return "a boolean";
  } else if constexpr (std::is_integral_v<F>) {
    return std::is_unsigned_v<F> ? "a non-negative integer" : "an integer";
  } else if constexpr (std::is_floating_point_v<F>) {
    return "a number";
  } else if constexpr (boost::json::is_string_like<F>::value) {
    return "a string";
  } else if constexpr (boost::json::is_map_like<F>::value) {
    return "an object";
  } else if constexpr (boost::json::is_sequence_like<F>::value) {
    return "an array";
  } else {
    return {};
  }
}

// Sets out's member from its field in object; the refusal when it cannot.
// try_value_to contains what a conversion throws, so none reaches the route.
template <class T, class F>
std::optional<ErrorResponse> ReadField(const boost::json::object& object,
                                       const JsonField<T, F>& field, T& out) {
  const boost::json::value* value = object.if_contains(field.name);
  if (value == nullptr) {
    if (field.required) return MissingField(field.name);
    return std::nullopt;
  }
  auto converted = boost::json::try_value_to<F>(*value);
  if (!converted) {
    using Inner = typename Nullable<F>::Type;
    return WrongType(field.name, Kind<Inner>(), Nullable<F>::value);
  }
  out.*field.member = std::move(*converted);
  return std::nullopt;
}

}  // namespace json_detail

// Reads r's body into a T, field by field as fields describe it: the
// refusals of ReadJsonObject, then 400 for a field missing or of the wrong
// type (the first, in the order fields lists them).
template <class T, class... Fs>
JsonInput<T> ReadJson(const Request& r, const JsonFields<T, Fs...>& fields) {
  // The parsed body lives only until its fields are copied out: an arena on
  // the stack holds it, and a large one spills to the heap.
  unsigned char scratch[2048];
  boost::json::monotonic_resource arena(scratch, sizeof scratch);
  auto object = ReadJsonObject(r, fields.Names(), boost::json::storage_ptr(&arena));
  if (!object) return {boost::system::in_place_error, std::move(object.error())};
  T out{};
  std::optional<ErrorResponse> refused;
  fields.ForEach([&](const auto& field) {
    if (!refused) refused = json_detail::ReadField(*object, field, out);
  });
  if (refused) return {boost::system::in_place_error, std::move(*refused)};
  return {boost::system::in_place_value, std::move(out)};
}

}  // namespace web
