/*
 * Builds JSON POST calls for the two API operations and hands them to the shared ApiClient, which
 * sends them and decodes the replies. Both operations go through json_post, which fixes the method
 * and the Accept and Content-Type headers, and each *_with_http_info call names its response type
 * for decoding. The plain calls unwrap the decoded data and differ only in how they treat an empty
 * reply.
 */
#include "ingestra_client/default_api.hpp"

namespace vela::ingestra_client {

DefaultApi::DefaultApi(std::shared_ptr<rest::ApiClient> api_client)
    : api_client_(api_client ? std::move(api_client) : std::make_shared<rest::ApiClient>()) {}

rest::ApiCall DefaultApi::json_post(const char* path, const rest::Model& input,
                                    const CallOptions& options) const {
  rest::ApiCall call;
  call.resource_path = path;
  call.method = "POST";
  call.header_params.emplace_back(
      "Accept", *rest::ApiClient::select_header_accept({"application/json"}));
  call.header_params.emplace_back(
      "Content-Type", rest::ApiClient::select_header_content_type({"application/json"}));
  // The model is serialised here, once per call.
  call.body = rest::ApiClient::sanitize_for_serialization(input);
  call.preload_content = options.preload_content;
  call.request_timeout = options.request_timeout;
  return call;
}

rest::ApiResponse<PutRecordResponse> DefaultApi::put_record_with_http_info(
    const PutRecordRequest& input, const CallOptions& options) {
  return api_client_->call_api<PutRecordResponse>(json_post("/ingestra/putRecord", input, options),
                                                  "PutRecordResponse");
}

PutRecordResponse DefaultApi::put_record(const PutRecordRequest& input, const CallOptions& options) {
  auto response = put_record_with_http_info(input, options);
  // An empty reply becomes an ApiException with status 0, so callers that catch ApiException treat
  // it as a failed call.
  if (!response.data) throw rest::ApiException(0, "put_record answered without content");
  return std::move(*response.data);
}

rest::ApiResponse<TestPutRecordResponse> DefaultApi::test_put_record_with_http_info(
    const TestPutRecordRequest& input, const CallOptions& options) {
  return api_client_->call_api<TestPutRecordResponse>(
      json_post("/ingestra/testPutRecord", input, options), "TestPutRecordResponse");
}

TestPutRecordResponse DefaultApi::test_put_record(const TestPutRecordRequest& input,
                                                  const CallOptions& options) {
  // Unlike put_record, an empty reply yields an empty Json instead of an error.
  return test_put_record_with_http_info(input, options).data.value_or(rest::Json());
}

}  // namespace vela::ingestra_client
