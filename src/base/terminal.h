// Text from outside (server answers, cache files) made safe to show on an operator's terminal.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kedo {

// Default cut for a foreign text shown inside a message.
inline constexpr std::size_t kShownTextLimit = 4096;

// Returns `text` with every control character other than line end and tab written as an escape
// ("\x1b", "\r", "\u0085" for the C1 controls, "\x7f"), so that a hostile answer cannot move the
// cursor, retitle or clear the terminal. Text longer than `limit` bytes (0: no limit) is cut at a
// character boundary and ends with "... (<n> more bytes)".
std::string ShowForeign(std::string_view text, std::size_t limit = kShownTextLimit);

// The message of `err` made safe the same way: errors often carry text a server sent.
std::string ShowForeign(const Error& err, std::size_t limit = kShownTextLimit);

}  // namespace kedo
