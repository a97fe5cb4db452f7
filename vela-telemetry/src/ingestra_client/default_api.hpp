#pragma once
// The two operations of the record-ingestion API. Both send and accept JSON, declare no frame
// authentication scheme and rely on the signed default headers of their ApiClient.
#include <memory>

#include "ingestra_client/models.hpp"
#include "rest/api_client.hpp"

namespace vela::ingestra_client {

// Options every operation takes besides its parameters.
struct CallOptions {
  bool preload_content = true;
  rest::RequestTimeout request_timeout;
};

class DefaultApi {
 public:
  // Without a client, a new default one (default Configuration) is made.
  explicit DefaultApi(std::shared_ptr<rest::ApiClient> api_client = nullptr);

  rest::ApiClient& api_client() { return *api_client_; }

  PutRecordResponse put_record(const PutRecordRequest& input, const CallOptions& options = {});
  rest::ApiResponse<PutRecordResponse> put_record_with_http_info(const PutRecordRequest& input,
                                                                 const CallOptions& options = {});

  TestPutRecordResponse test_put_record(const TestPutRecordRequest& input,
                                        const CallOptions& options = {});
  rest::ApiResponse<TestPutRecordResponse> test_put_record_with_http_info(
      const TestPutRecordRequest& input, const CallOptions& options = {});

 private:
  rest::ApiCall json_post(const char* path, const rest::Model& input, const CallOptions& options) const;

  std::shared_ptr<rest::ApiClient> api_client_;
};

}  // namespace vela::ingestra_client
