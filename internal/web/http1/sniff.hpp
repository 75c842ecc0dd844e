#pragma once

#include <string_view>

namespace web::http1 {

// The media type of a body judged from its first 512 bytes: HTML, XML, PDF,
// PostScript, common image, audio, video, font and archive signatures,
// "text/plain; charset=utf-8" for text without binary bytes (JSON included),
// else "application/octet-stream".
std::string_view DetectContentType(std::string_view data);

}  // namespace web::http1
