#include "tests/hostile/request_log.hpp"

#include <algorithm>
#include <cctype>

namespace hostile {

namespace {

bool Digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "2025/01/02 15:04:05 "
bool Timestamp(std::string_view line) {
  return line.size() > 20 && Digits(line.substr(0, 4)) && line[4] == '/' &&
         Digits(line.substr(5, 2)) && line[7] == '/' && Digits(line.substr(8, 2)) &&
         line[10] == ' ' && Digits(line.substr(11, 2)) && line[13] == ':' &&
         Digits(line.substr(14, 2)) && line[16] == ':' && Digits(line.substr(17, 2)) &&
         line[19] == ' ';
}

// The id between "[" and the first "] \"": escaping leaves no raw quote in it.
std::string_view IdOf(std::string_view line) {
  if (line.size() < 21 || line[20] != '[') return {};
  std::size_t end = line.find("] \"", 21);
  return end == std::string_view::npos ? std::string_view() : line.substr(21, end - 21);
}

// The tail: " - 200 4B in 85.2µs".
bool Tail(std::string_view line) {
  std::size_t dash = line.rfind(" - ");
  if (dash == std::string_view::npos) return false;
  std::string_view tail = line.substr(dash + 3);
  std::size_t sp = tail.find(' ');
  if (sp == std::string_view::npos || sp < 3 || !Digits(tail.substr(0, sp))) return false;
  tail.remove_prefix(sp + 1);
  std::size_t b = tail.find("B in ");
  return b != std::string_view::npos && Digits(tail.substr(0, b)) && tail.size() > b + 5;
}

}  // namespace

RequestLog::RequestLog(std::string text) : text_(std::move(text)) {
  std::string_view rest = text_;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) {
      unterminated_ = true;
      lines_.push_back(rest);
      break;
    }
    lines_.push_back(rest.substr(0, nl));
    rest.remove_prefix(nl + 1);
  }
  for (auto line : lines_) {
    std::string_view id = IdOf(line);
    if (!id.empty()) ++ids_[std::string(id)];
  }
}

int RequestLog::CountId(const std::string& id) const {
  auto it = ids_.find(id);
  return it == ids_.end() ? 0 : it->second;
}

int RequestLog::CountContaining(std::string_view text) const {
  return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [&](std::string_view l) {
    return l.find(text) != std::string_view::npos;
  }));
}

std::vector<std::string> RequestLog::Malformed() const {
  std::vector<std::string> bad;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    std::string_view line = lines_[i];
    bool control = std::any_of(line.begin(), line.end(), [](char c) {
      auto u = static_cast<unsigned char>(c);
      return u < 0x20 || u == 0x7f;
    });
    bool ok = !control && Timestamp(line) && line.find(" \"") != std::string_view::npos &&
              line.find("\" from ") != std::string_view::npos && Tail(line) &&
              !(unterminated_ && i + 1 == lines_.size());
    if (!ok) bad.emplace_back(line.substr(0, 300));
  }
  return bad;
}

std::size_t RequestLog::LongestLine() const {
  std::size_t n = 0;
  for (auto line : lines_) n = std::max(n, line.size());
  return n;
}

}  // namespace hostile
