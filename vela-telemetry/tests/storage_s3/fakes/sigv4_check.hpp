#pragma once
// Signature Version 4 as S3 checks it, written apart from the client so that the two cannot share
// a mistake; pinned by signatures that an independent implementation made (data/).
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace s3fake {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A request as it arrived: the raw path and query of the request line, every header line
// received (nothing the server or the client added afterwards).
struct ReceivedRequest {
  std::string method;
  std::string raw_path;
  std::string raw_query;
  HeaderList headers;
  std::string body;
  // When the body was hashed while it streamed in, instead of being kept.
  std::optional<std::string> body_sha256;
};

std::string sha256_hex(const std::string& data);

// The canonical request over the headers named in `signed_headers` ("host;x-amz-date").
std::string canonical_request(const ReceivedRequest& request, const std::string& signed_headers,
                              const std::string& payload_hash);

// The hex signature of a canonical request.
std::string signature(const std::string& secret_key, const std::string& amz_date,
                      const std::string& region, const std::string& service,
                      const std::string& canonical);

struct Verdict {
  bool ok = false;
  int status = 403;
  std::string code;  // S3 error code when not ok
  std::string message;
  std::string access_key;
};

struct KnownKey {
  std::string access_key;
  std::string secret_key;
  std::string session_token;  // required when not empty
};

// Checks the Authorization header the way strict S3 endpoints do: known key, scope, date, every
// signed header present, session token, payload hash and signature.
Verdict verify(const ReceivedRequest& request, const std::vector<KnownKey>& keys,
               const std::string& region);

std::optional<std::string> header(const HeaderList& headers, const std::string& name);

}  // namespace s3fake
