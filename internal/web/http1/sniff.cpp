/*
 * Guesses a media type from the leading bytes of a body. DetectContentType tries HTML and XML
 * after leading white space, then exact signatures, masked signatures and MP4 from the very first
 * byte, and last looks for control bytes that text would not hold. The first match decides, so the
 * order of these steps matters. The returned views point at string literals and stay valid after
 * the body is gone.
 */
#include "internal/web/http1/sniff.hpp"

#include <array>

#include "internal/text/fold.hpp"

namespace web::http1 {

namespace {

bool IsWhitespace(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

// The prefix must not be empty, since its first byte is read; the size test comes first so that
// data[0] exists.
bool StartsWith(std::string_view data, std::string_view prefix) {
  // The first byte settles almost every comparison without a call.
  return data.size() >= prefix.size() && data[0] == prefix[0] &&
         data.substr(0, prefix.size()) == prefix;
}

// A signature compared under a mask: byte & mask[i] == pattern[i].
struct Masked {
  // Must be at least as long as the pattern, which sets how many bytes are compared.
  std::string_view mask;
  std::string_view pattern;
  std::string_view type;
};

using namespace std::string_view_literals;

// Because a tag-ending byte must follow, "<B" does not claim "<BODY>", and the order of entries
// does not matter.
constexpr std::array<std::string_view, 17> kHtmlMarkers = {"<!DOCTYPE HTML",
                                                           "<HTML",
                                                           "<HEAD",
                                                           "<SCRIPT",
                                                           "<IFRAME",
                                                           "<H1",
                                                           "<DIV",
                                                           "<FONT",
                                                           "<TABLE",
                                                           "<A",
                                                           "<STYLE",
                                                           "<TITLE",
                                                           "<B",
                                                           "<BODY",
                                                           "<BR",
                                                           "<P",
                                                           "<!--"};

struct Exact {
  std::string_view prefix;
  std::string_view type;
};

// The sv suffix keeps the full length of signatures with zero bytes; converting a plain literal
// would stop at the first one.
constexpr Exact kExact[] = {
    {"%PDF-"sv, "application/pdf"},
    {"%!PS-Adobe-"sv, "application/postscript"},
    {"\xFE\xFF"sv, "text/plain; charset=utf-16be"},
    {"\xFF\xFE"sv, "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF"sv, "text/plain; charset=utf-8"},
    {"\x00\x00\x01\x00"sv, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, "image/x-icon"},
    {"BM"sv, "image/bmp"},
    {"GIF87a"sv, "image/gif"},
    {"GIF89a"sv, "image/gif"},
    {"\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"},
    {"\xFF\xD8\xFF"sv, "image/jpeg"},
    {".snd"sv, "audio/basic"},
    {"OggS\x00"sv, "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, "audio/midi"},
    {"ID3"sv, "audio/mpeg"},
    {"\x1A\x45\xDF\xA3"sv, "video/webm"},
    {"\x00\x01\x00\x00"sv, "font/ttf"},
    {"OTTO"sv, "font/otf"},
    {"ttcf"sv, "font/collection"},
    {"wOFF"sv, "font/woff"},
    {"wOF2"sv, "font/woff2"},
    {"\x1F\x8B\x08"sv, "application/x-gzip"},
    {"PK\x03\x04"sv, "application/zip"},
    {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
    {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
    {"\x00\x61\x73\x6D"sv, "application/wasm"},
};

// Zero mask bytes over zero pattern bytes accept anything, here the four bytes at offsets 4 to 7.
// An A right after \x00 is written \x41, since a plain A would be read as another hex digit.
constexpr Masked kMasked[] = {
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WEBPVP"sv,
     "image/webp"},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "FORM\x00\x00\x00\x00\x41IFF"sv,
     "audio/aiff"},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv,
     "audio/wave"},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00\x41VI "sv,
     "video/avi"},
};

bool MatchesMasked(std::string_view data, const Masked& m) {
  if (data.size() < m.pattern.size()) return false;
  for (std::size_t i = 0; i < m.pattern.size(); ++i) {
    if ((data[i] & m.mask[i]) != m.pattern[i]) return false;
  }
  return true;
}

// An ISO base media file: a box "ftyp" whose brands include "mp4".
bool IsMp4(std::string_view data) {
  if (data.size() < 12) return false;
  // The box size is big-endian: bytes 0, 0, 0, 24 give 24, and brands are then read at 8, 16 and
  // 20. Going through unsigned char keeps bytes from 0x80 up from turning negative.
  auto box = static_cast<std::size_t>(static_cast<unsigned char>(data[0])) << 24 |
             static_cast<std::size_t>(static_cast<unsigned char>(data[1])) << 16 |
             static_cast<std::size_t>(static_cast<unsigned char>(data[2])) << 8 |
             static_cast<std::size_t>(static_cast<unsigned char>(data[3]));
  // The whole box must lie within the data, which keeps the reads below in range; as the caller
  // passes at most 512 bytes, a larger box is not recognised. A size of 0 passes this line but
  // leaves the loop nothing to read.
  if (data.size() < box || box % 4 != 0 || data.substr(4, 4) != "ftyp") return false;
  for (std::size_t at = 8; at + 3 <= box; at += 4) {
    if (at == 12) continue;  // the minor version, not a brand
    if (data.substr(at, 3) == "mp4") return true;
  }
  return false;
}

}  // namespace

std::string_view DetectContentType(std::string_view data) {
  data = data.substr(0, 512);

  std::size_t first = 0;
  while (first < data.size() && IsWhitespace(static_cast<unsigned char>(data[first]))) ++first;
  // This local does not hide the namespace in text::StartsWithFold, as lookup before :: skips
  // variables.
  std::string_view text = data.substr(first);
  if (!text.empty() && text[0] == '<') {
    for (auto marker : kHtmlMarkers) {
      // A marker counts only when a tag-ending byte follows it.
      if (text::StartsWithFold(text, marker) && text.size() > marker.size() &&
          (text[marker.size()] == ' ' || text[marker.size()] == '>')) {
        return "text/html; charset=utf-8";
      }
    }
    if (StartsWith(text, "<?xml")) return "text/xml; charset=utf-8";
  }

  // Signatures go before the control byte scan, or UTF-16 text with a byte order mark would be
  // called binary for its zero bytes.
  for (const auto& e : kExact) {
    if (StartsWith(data, e.prefix)) return e.type;
  }
  for (const auto& m : kMasked) {
    if (MatchesMasked(data, m)) return m.type;
  }
  if (IsMp4(data)) return "video/mp4";

  // The unsigned type matters: as negative chars, the bytes of UTF-8 letters beyond ASCII would
  // fall below 0x20 and count as binary. Empty data skips the loop and is reported as text.
  for (unsigned char c : data) {
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\f' && c != '\r' && c != 0x1B) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

}  // namespace web::http1
