// What start-up prints about DB_DSN, error paths included: the masked
// settings line, then either the reason the string is refused or where the
// failed connection was going (printed twice, as the error line and after
// "panic: "). The judge is the project's own reading (db::ReadDSN): each
// byte 0xFF in the input is a slot; for each slot a marker goes there and a
// filler of the same kind into the others. Whenever the marker lies inside
// a span the reading calls secret, or inside any password it read, the
// marker must appear nowhere in that output. The first byte picks a frame so
// that every form is reached quickly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/api/dsn_mask.hpp"
#include "internal/db/connect_error.hpp"
#include "internal/db/dsn.hpp"
#include "internal/db/options.hpp"
#include "internal/text/fold.hpp"

namespace {

constexpr std::string_view kMarker = "Zq7Xw9Kp";
constexpr std::string_view kFiller = "Yy8Vv6Tt";
constexpr std::size_t kMaxSlots = 4;

// Slot number `marked` gets the marker; npos marks none.
std::string Build(const std::uint8_t* data, std::size_t size, std::size_t marked) {
  static constexpr std::string_view kFrames[] = {"", "postgres://",
                                                 "host=h password=", "dbname=postgres://"};
  std::string dsn;
  if (size > 0) dsn = kFrames[data[0] % 4];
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

// No PostgreSQL variable set, and no password file to read.
std::optional<std::string> FakeEnv(const std::string& name) {
  if (name == "PGPASSFILE") return std::string("/dev/null/none");
  return std::nullopt;
}

// Start-up's own output for this DB_DSN, as cmd/api/main.cpp writes it. The
// cause names the host, as the client library's messages do.
std::string StartupOutput(const std::string& dsn) {
  std::string out = "DB_DSN: " + MaskDSNPassword(dsn) + "\n";
  auto options = db::ResolveOptions(dsn, FakeEnv);
  errors::Error err =
      options ? db::ConnectError(*options, errors::Error(errors::Errc::kConnectFailed,
                                                         "could not translate host name \"" +
                                                             options->host + "\" to address"))
              : options.error();
  out += err.Message() + "\npanic: " + err.Message() + "\n";
  return out;
}

bool NamesPassword(const std::string& key) {
  std::string lower;
  for (char c : key) lower += text::ToLower(c);
  return lower.find("password") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string plain = Build(data, size, std::string::npos);
  const std::string masked = MaskDSNPassword(plain);
  if (MaskDSNPassword(plain) != masked) std::abort();
  for (db::Span s : db::ReadDSN(plain).secrets) {
    if (s.begin > s.end || s.end > plain.size()) std::abort();
  }

  for (std::size_t slot = 0; slot < kMaxSlots; ++slot) {
    const std::string dsn = Build(data, size, slot);
    if (dsn == plain) break;  // no such slot
    const std::size_t at = dsn.find(kMarker);
    if (at == std::string::npos || dsn.find(kMarker, at + 1) != std::string::npos) continue;

    db::ReadResult read = db::ReadDSN(dsn);
    bool secret = false;
    for (db::Span s : read.secrets) {
      secret = secret || (s.begin <= at && at + kMarker.size() <= s.end);
    }
    for (const auto& [key, value] : read.settings) {
      secret = secret || (NamesPassword(key) && value.find(kMarker) != std::string::npos);
    }
    auto options = db::ResolveOptions(dsn, FakeEnv);
    secret = secret || (options && options->password.find(kMarker) != std::string::npos);
    if (secret && StartupOutput(dsn).find(kMarker) != std::string::npos) std::abort();
  }
  return 0;
}
