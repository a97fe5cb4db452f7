/*
 * Encodes bytes in the standard or URL-safe alphabet, writing in one pass into a string already
 * sized for the result. Decoding uses the standard alphabet through a 256-entry table built at
 * compile time. Both decoders reduce their input to data characters and pass them to decode_data.
 * That function shifts six bits at a time into an accumulator and emits a byte each time eight are
 * available.
 */
#include "utils/base64.hpp"

#include <array>
#include <cstdint>

namespace vela::utils {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Written straight into a string of the final size: records of half a megabyte go through here.
std::string encode(std::string_view bytes, const char* alphabet, Base64Padding padding) {
  const std::size_t whole = bytes.size() / 3, rest = bytes.size() % 3;
  // Three bytes give four characters; one or two final bytes give four characters with padding, or
  // two or three without. For example, 5 bytes give 8 characters with padding and 7 without. The
  // string starts filled with "=", so padding positions need no writes.
  std::string out(whole * 4 + (rest == 0 ? 0 : padding == Base64Padding::with ? 4 : rest + 1), '=');
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  char* o = out.data();
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3, o += 4) {
    const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    o[0] = alphabet[v >> 18];
    o[1] = alphabet[(v >> 12) & 63];
    o[2] = alphabet[(v >> 6) & 63];
    o[3] = alphabet[v & 63];
  }
  if (rest > 0) {
    // A final single byte yields two characters and two bytes yield three; the missing low bits
    // are zero.
    const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (rest == 2 ? std::uint32_t{in[i + 1]} << 8 : 0);
    o[0] = alphabet[v >> 18];
    o[1] = alphabet[(v >> 12) & 63];
    if (rest == 2) o[2] = alphabet[(v >> 6) & 63];
  }
  return out;
}

constexpr std::array<signed char, 256> kValues = [] {
  std::array<signed char, 256> values{};
  values.fill(-1);
  // Only the standard alphabet decodes; "-" and "_" stay at -1, so URL-safe text is refused.
  for (int i = 0; i < 64; ++i) values[static_cast<unsigned char>(kStandard[i])] = static_cast<signed char>(i);
  return values;
}();

int value_of(char c) { return kValues[static_cast<unsigned char>(c)]; }

// Data characters only (no padding): the bits of a final partial group must be whole bytes.
std::optional<std::string> decode_data(std::string_view data) {
  // A lone final character carries six bits, less than a byte, whereas two characters ("YQ") give
  // 12 bits and one byte.
  if (data.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(data.size() / 4 * 3 + 2);
  std::uint32_t bits = 0;
  int bit_count = 0;
  for (char c : data) {
    const int v = value_of(c);
    if (v < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    bit_count += 6;
    if (bit_count >= 8) {
      bit_count -= 8;
      out.push_back(static_cast<char>((bits >> bit_count) & 0xFF));
    }
  }
  return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStandard, Base64Padding::with); }

std::string base64url_encode(std::string_view bytes, Base64Padding padding) { return encode(bytes, kUrlSafe, padding); }

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  const std::string_view data = text.substr(0, text.size() - padding);
  if (padding > 0 && data.size() % 4 + padding != 4) return std::nullopt;
  return decode_data(data);
}

std::optional<std::string> base64_decode_skipping_others(std::string_view text) {
  std::string data;
  data.reserve(text.size());
  std::size_t padding = 0;
  for (char c : text) {
    if (c == '=') {
      ++padding;
    } else if (value_of(c) >= 0) {
      if (padding > 0) break;  // data after the padding ends the input
      data.push_back(c);
    }
  }
  // Without whole groups, enough "=" must follow: 6 data characters leave 2 over, so at least two
  // "=" are needed. Extra "=" are accepted.
  if (data.size() % 4 != 0 && padding < 4 - data.size() % 4) return std::nullopt;
  return decode_data(data);
}

}  // namespace vela::utils
