/*
 * Checks the content type guessed from the leading bytes of a body. One table pairs sample data
 * with the expected type, from text and markup to images, archives and fonts, and a second test
 * fixes how far into the data the guess looks. Data that matches no signature is plain text unless
 * it holds a binary control byte.
 */
#include "internal/web/http1/sniff.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

TEST(DetectContentType, RecognisesCommonSignatures) {
  struct Case {
    // Owns its bytes with a length, because several signatures contain NUL. Those rows need the s
    // suffix: without it "\0asm" would end at its first byte and be tested as empty.
    std::string data;
    std::string_view type;
  } cases[] = {
      {"Good", "text/plain; charset=utf-8"},
      {R"({"id": 1})", "text/plain; charset=utf-8"},
      {"caf\xC3\xA9", "text/plain; charset=utf-8"},
      {"", "text/plain; charset=utf-8"},
      {"  <!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"<HTML>", "text/html; charset=utf-8"},
      {"<p class=x>", "text/html; charset=utf-8"},
      {"<pre>", "text/plain; charset=utf-8"},  // "<p" must end at a space or ">"
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s, "image/png"},
      {"GIF89a....", "image/gif"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},
      {"\x1F\x8B\x08\0"s, "application/x-gzip"},
      {"PK\x03\x04rest", "application/zip"},
      {"\0asm\x01\0\0\0"s, "application/wasm"},
      {"wOF2....", "font/woff2"},
      {"\0\0\0\x18"
       "ftypmp42\0\0\0\0mp42isom"s,
       "video/mp4"},
      {"binary\x01"
       "data",
       "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(web::http1::DetectContentType(c.data), c.type);
  }
}

TEST(DetectContentType, LooksOnlyAtTheFirst512Bytes) {
  std::string text(512, 'a');
  // The control byte sits at offset 512, one past the window, so it goes unseen. In front of the
  // text it is at offset 0 and makes the data binary.
  EXPECT_EQ(web::http1::DetectContentType(text + "\x01"), "text/plain; charset=utf-8");
  EXPECT_EQ(web::http1::DetectContentType("\x01" + text), "application/octet-stream");
}

}  // namespace
