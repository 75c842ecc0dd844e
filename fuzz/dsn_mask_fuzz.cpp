// The PostgreSQL client library's own parser is the judge. Each byte 0xFF in
// the input is a slot; for each slot the marker goes there and a filler of the
// same kind into the others. When swapping the marker for the filler changes
// the password the client reads and nothing else, the marker is part of the
// password, and the masked text must not show it. The first byte picks a
// frame so that both forms are reached quickly.
#include <libpq-fe.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/api/dsn_mask.hpp"

namespace {

constexpr std::string_view kMarker = "Zq7Xw9Kp";
constexpr std::string_view kFiller = "Yy8Vv6Tt";
constexpr std::size_t kMaxSlots = 4;

// Slot number `marked` gets the marker; npos marks none.
std::string build(const std::uint8_t* data, std::size_t size, std::size_t marked) {
  std::string dsn;
  if (size > 0) {
    switch (data[0] % 3) {
      case 1:
        dsn = "postgres://";
        break;
      case 2:
        dsn = "host=h password=";
        break;
      default:
        break;
    }
  }
  std::size_t slot = 0;
  for (std::size_t i = 1; i < size; ++i) {
    if (data[i] == 0xFF) {
      dsn += slot++ == marked ? kMarker : kFiller;
    } else if (data[i] == 0) {
      break;  // the environment cannot hold a NUL
    } else {
      dsn += static_cast<char>(data[i]);
    }
  }
  return dsn;
}

using Options = std::map<std::string, std::string>;

std::optional<Options> parse(const std::string& dsn) {
  char* error = nullptr;
  PQconninfoOption* parsed = PQconninfoParse(dsn.c_str(), &error);
  if (error != nullptr) PQfreemem(error);
  if (parsed == nullptr) return std::nullopt;
  Options options;
  for (PQconninfoOption* o = parsed; o->keyword != nullptr; ++o) {
    if (o->val != nullptr) options[o->keyword] = o->val;
  }
  PQconninfoFree(parsed);
  return options;
}

std::size_t count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t p = text.find(what); p != std::string_view::npos; p = text.find(what, p + 1)) {
    ++n;
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string plain = build(data, size, std::string::npos);
  const std::string masked = MaskDSNPassword(plain);
  if (MaskDSNPassword(plain) != masked) std::abort();

  std::optional<Options> base;
  bool parsedBase = false;
  for (std::size_t slot = 0; slot < kMaxSlots; ++slot) {
    std::string dsn = build(data, size, slot);
    if (dsn == plain) break;  // no such slot
    if (count(dsn, kMarker) != 1) continue;
    if (!parsedBase) {
      base = parse(plain);
      parsedBase = true;
    }
    if (!base) return 0;
    std::optional<Options> marked = parse(dsn);
    if (!marked) continue;
    Options a = *base;
    Options b = *marked;
    auto pa = a.find("password");
    auto pb = b.find("password");
    if (pb == b.end() || (pa != a.end() && pa->second == pb->second)) continue;
    if (pa != a.end()) a.erase(pa);
    b.erase("password");
    if (a != b) continue;
    if (MaskDSNPassword(dsn).find(kMarker) != std::string::npos) std::abort();
  }
  return 0;
}
