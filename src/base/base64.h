// Standard base64 (RFC 4648 alphabet, with "=" padding): basic authentication and the values of
// Consul's key-value answers.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kedo {

// `in` encoded, padded to a multiple of four characters.
std::string Base64Encode(std::string_view in);

// Decodes padded base64. Fails with "illegal base64 data at input byte <n>", n the offset of the
// first character that is not in the alphabet or not where padding may stand (the start of the
// last incomplete group of four when the length is not a multiple of four).
Result<std::string> Base64Decode(std::string_view in);

}  // namespace kedo
