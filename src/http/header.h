// Header names and values: HTTP tokens, values that fit on a header line, canonical names.
#pragma once

#include <string>
#include <string_view>

namespace kedo::http {

// Whether `c` may appear in an HTTP token such as a header name.
bool IsTokenChar(unsigned char c);

// Whether `s` is an HTTP token (a method, a header name): not empty, token characters only.
bool IsToken(std::string_view s);

// Whether `value` can go into a header line as it is: no CR, LF or NUL that would end the line
// (or the request) early.
bool IsHeaderValue(std::string_view value);

// "x-consul-token" -> "X-Consul-Token"; a name with a byte that is not a token character is
// returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

}  // namespace kedo::http
