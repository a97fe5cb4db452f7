#pragma once
// Base64 (RFC 4648): the standard alphabet for headers, records and keys, the URL-safe one for
// tokens and signatures.
#include <optional>
#include <string>
#include <string_view>

namespace vela::utils {

enum class Base64Padding { with, without };

// Standard alphabet, with "=" padding.
std::string base64_encode(std::string_view bytes);
// URL-safe alphabet ("-" and "_"); tokens (JWT) leave the padding out, signature headers keep it.
std::string base64url_encode(std::string_view bytes, Base64Padding padding);

// Standard alphabet, whole and padded: a length that is a multiple of four, nothing outside the
// alphabet, at most two "=" at the end. Anything else gives nullopt.
std::optional<std::string> base64_decode(std::string_view text);
// Standard alphabet in a text that may carry line breaks or blanks (key files, PEM bodies):
// characters outside the alphabet are skipped, data after the padding ends the input, and the
// padding must be there. nullopt when it is missing or the data cannot be whole bytes.
std::optional<std::string> base64_decode_skipping_others(std::string_view text);

}  // namespace vela::utils
