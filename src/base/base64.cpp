// Base64 encoding and decoding.
#include "base/base64.h"

#include "base/sprintf.h"

namespace kedo {
namespace {

// A digit's position here is its value, so the order must stay the exact inverse of digitValue,
// which Base64Decode relies on.
constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr int digitValue(char c) {
  if (c >= 'A' && c <= 'Z')
    return c - 'A';
  if (c >= 'a' && c <= 'z')
    return c - 'a' + 26;
  if (c >= '0' && c <= '9')
    return c - '0' + 52;
  if (c == '+')
    return 62;
  if (c == '/')
    return 63;
  return -1;
}

}  // namespace

std::string Base64Encode(std::string_view in) {
  std::string out;
  // Rounds up to whole groups: 4 input bytes give (4 + 2) / 3 * 4 = 8 characters, padding
  // included.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // Three bytes form one 24-bit number, cut into four 6-bit digits from the top: "Man" is
    // 0x4D616E, digits 19, 22, 5 and 46, written "TWFu".
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                 (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += kDigits[(v >> 18) & 63];
    out += kDigits[(v >> 12) & 63];
    out += kDigits[(v >> 6) & 63];
    out += kDigits[v & 63];
  }
  // The loop leaves zero, one or two bytes. One byte fills two digits, its missing low bits zero,
  // so "M" becomes "TQ=="; with none left, neither branch runs.
  if (i + 1 == in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += kDigits[(v >> 18) & 63];
    out += kDigits[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    unsigned v =
        (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += kDigits[(v >> 18) & 63];
    out += kDigits[(v >> 12) & 63];
    out += kDigits[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

namespace {

// The value of each byte as a base64 digit, kNoDigit for the bytes that are none.
constexpr unsigned char kNoDigit = 0xFF;
struct DigitTable {
  unsigned char value[256];
  constexpr DigitTable() : value() {
    for (int c = 0; c < 256; ++c) {
      const int v = digitValue(static_cast<char>(c));
      value[c] = v < 0 ? kNoDigit : static_cast<unsigned char>(v);
    }
  }
};
constexpr DigitTable kDigitValues;

}  // namespace

Result<std::string> Base64Decode(std::string_view in) {
  auto bad = [](size_t at) { return Error(Sprintf("illegal base64 data at input byte %d", at)); };
  if (in.size() % 4 != 0)
    return bad(in.size() - in.size() % 4);
  std::string out;
  out.reserve(in.size() / 4 * 3);
  // Every group but the last holds four digits: read at once, until a byte that is not one.
  size_t i = 0;
  // The last group is left to the slower loop because it may hold padding. For 12 characters full
  // is 2, so 8 characters become 6 bytes here.
  if (in.size() > 4) {
    const auto* p = reinterpret_cast<const unsigned char*>(in.data());
    const size_t full = (in.size() - 4) / 4;
    out.resize(full * 3);
    char* o = out.data();
    for (; i < full * 4; i += 4) {
      const unsigned a = kDigitValues.value[p[i]], b = kDigitValues.value[p[i + 1]],
                     c = kDigitValues.value[p[i + 2]], d = kDigitValues.value[p[i + 3]];
      // Digit values stay below 64, while kNoDigit also sets the two bits above them, so one test
      // on the combined values finds a bad character in any of the four places.
      if (((a | b | c | d) & kNoDigit & ~63u) != 0)
        break;
      const unsigned n = (a << 18) | (b << 12) | (c << 6) | d;
      *o++ = static_cast<char>((n >> 16) & 0xFF);
      *o++ = static_cast<char>((n >> 8) & 0xFF);
      *o++ = static_cast<char>(n & 0xFF);
    }
    // Drops the room for groups not decoded, so that the next loop appends right after the last
    // good byte. After a break, i still points at the bad group, which that loop reads again to
    // report the exact offset.
    out.resize(i / 4 * 3);
  }
  for (; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = in[i + j];
      bool last = i + 4 == in.size();
      // Padding only ends the last group: "xx==" or "xxx=".
      if (c == '=' && last && j >= 2 && (j == 3 || in[i + 3] == '=')) {
        v[j] = 0;
        ++pad;
        continue;
      }
      // A "=" that the padding test refused ends up here as -1: "ab=c" fails at byte 2.
      v[j] = digitValue(c);
      if (v[j] < 0 || pad > 0)
        return bad(i + j);
    }
    // Padding counts as zero bits, and pad tells how many of the three bytes to leave out: "TQ=="
    // gives 0x4D0000 with pad 2, so only "M" is written.
    unsigned n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>((n >> 16) & 0xFF);
    if (pad < 2)
      out += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1)
      out += static_cast<char>(n & 0xFF);
  }
  return out;
}

}  // namespace kedo
