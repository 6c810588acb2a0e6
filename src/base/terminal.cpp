#include "base/terminal.h"

#include <cstdio>

namespace kedo {

std::string ShowForeign(std::string_view text, std::size_t limit) {
  std::size_t end = text.size();
  if (limit != 0 && end > limit) {
    end = limit;
    // Never cut inside a UTF-8 sequence: back up over continuation bytes.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
      --end;
  }
  std::string out;
  out.reserve(end);  // a short text stays in the string itself
  char buf[16];
  for (std::size_t i = 0; i < end; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || c == '\t') {
      out += static_cast<char>(c);
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7f) {
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else if (c == 0xC2 && i + 1 < end && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // C1 controls (U+0080..U+009F) act like ESC sequences on many terminals.
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned char>(text[i + 1]));
      out += buf;
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  if (end < text.size()) {
    out += "... (";
    out += std::to_string(text.size() - end);
    out += " more bytes)";
  }
  return out;
}

std::string ShowForeign(const Error& err, std::size_t limit) {
  return ShowForeign(std::string_view(err.message()), limit);
}

}  // namespace kedo
