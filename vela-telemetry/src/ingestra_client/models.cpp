/*
 * Defines a static field table for each API model and constructors that set members through the
 * setters. Each table entry pairs a snake_case name with its camelCase JSON key, a type name, a
 * required flag and the member pointer. Each fields() table is built once, on its first call, and
 * then shared.
 */
#include "ingestra_client/models.hpp"

namespace vela::ingestra_client {

using rest::field;

const Fields<Header>& Header::fields() {
  static const Fields<Header> f = {
      field("name", "name", "str", true, &Header::name_),
      field("value", "value", "str", true, &Header::value_),
  };
  return f;
}

// Members are set through the setters, as in the other constructors here.
Header::Header(std::string name, std::string value) {
  set_name(std::move(name));
  set_value(std::move(value));
}

const Fields<Record>& Record::fields() {
  static const Fields<Record> f = {
      field("stream_name", "streamName", "str", true, &Record::stream_name_),
      field("partition_key", "partitionKey", "str", true, &Record::partition_key_),
      field("payload_size", "payloadSize", "int", true, &Record::payload_size_),
      field("headers", "headers", "list[Header]", true, &Record::headers_),
      field("payload", "payload", "str", false, &Record::payload_, kMaxPayloadLength),
  };
  return f;
}

Record::Record(std::string stream_name, std::string partition_key, std::int64_t payload_size,
               std::vector<Header> headers, std::optional<std::string> payload) {
  set_stream_name(std::move(stream_name));
  set_partition_key(std::move(partition_key));
  set_payload_size(payload_size);
  set_headers(std::move(headers));
  // The setter is skipped when there is no payload, so the field stays unset.
  if (payload) set_payload(std::move(payload));
}

const Fields<PutRecordRequest>& PutRecordRequest::fields() {
  static const Fields<PutRecordRequest> f = {
      field("record", "record", "Record", true, &PutRecordRequest::record_),
  };
  return f;
}

PutRecordRequest::PutRecordRequest(Record record) { set_record(std::move(record)); }

const Fields<RecordReply>& RecordReply::fields() {
  static const Fields<RecordReply> f = {
      field("record_id", "recordId", "str", true, &RecordReply::record_id_),
      field("status", "status", "RecordStatus", true, &RecordReply::status_),
      field("upload_url", "uploadUrl", "str", false, &RecordReply::upload_url_),
  };
  return f;
}

RecordReply::RecordReply(std::string record_id, std::string status,
                         std::optional<std::string> upload_url) {
  set_record_id(std::move(record_id));
  set_status(std::move(status));
  // The upload URL is set only when given, matching its optional entry above.
  if (upload_url) set_upload_url(std::move(upload_url));
}

const Fields<PutRecordResponse>& PutRecordResponse::fields() {
  static const Fields<PutRecordResponse> f = {
      field("record", "record", "RecordReply", true, &PutRecordResponse::record_),
  };
  return f;
}

PutRecordResponse::PutRecordResponse(RecordReply record) { set_record(std::move(record)); }

const Fields<TestPutRecordRequest>& TestPutRecordRequest::fields() {
  // An empty table: the test request carries no fields.
  static const Fields<TestPutRecordRequest> f;
  return f;
}

const Fields<Error>& Error::fields() {
  // Both fields are optional and point at the public members code and message, not at underscore
  // members like the other models.
  static const Fields<Error> f = {
      field("code", "code", "str", false, &Error::code),
      field("message", "message", "str", false, &Error::message),
  };
  return f;
}

}  // namespace vela::ingestra_client
