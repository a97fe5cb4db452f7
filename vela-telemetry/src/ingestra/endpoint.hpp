#pragma once
// Where the ingestion service lives, for callers that only need to name it (command defaults,
// the network checks) without linking the client.
namespace vela::ingestra {

// The production ingestion API base URL.
inline constexpr const char* DEFAULT_INGESTRA_API_URL = "https://api.us-west-1.ingestra.velacloud.io";

}  // namespace vela::ingestra
