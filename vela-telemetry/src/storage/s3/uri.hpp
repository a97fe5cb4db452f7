#pragma once
// URL pieces as S3 signs them: RFC 3986 percent-encoding and canonical (sorted) query strings.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vela::storage::s3 {

// Percent-encodes everything but the RFC 3986 unreserved characters (and "/" when kept).
std::string uri_encode(std::string_view text, bool keep_slash = false);
// Decodes %XX escapes (and nothing else: "+" stays "+"); malformed escapes are kept as they are.
std::string uri_decode(std::string_view text);

// Query parameters in the order given; an empty value is written "key=".
using QueryParams = std::vector<std::pair<std::string, std::string>>;
// "a=1&b=&c=x%20y": encoded, sorted by encoded name then value, as the signature expects.
std::string canonical_query(const QueryParams& params);

}  // namespace vela::storage::s3
