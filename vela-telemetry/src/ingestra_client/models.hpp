/*
 * Request and reply models for putting one record: PutRecordRequest wraps a Record (stream,
 * partition key, payload size, headers and an optional payload), and PutRecordResponse wraps a
 * RecordReply (id, status text and an optional upload URL). Each model derives from
 * rest::ModelBase under its own type, names itself in kModelName and declares its attribute table
 * in fields(). Every attribute is held as std::optional, and each setter hands a numbered member
 * pointer to assign() instead of writing the member itself. The test request has no attributes,
 * and Error keeps two public optional texts.
 */
#pragma once
// Models of the record-ingestion API. Required attributes are constructor arguments and their
// setters refuse an absent value, so no model exists without them; optional ones start absent.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rest/model.hpp"

namespace vela::ingestra_client {

using rest::Fields;

class Header : public rest::ModelBase<Header> {
 public:
  static constexpr std::string_view kModelName = "Header";
  static const Fields<Header>& fields();

  Header(std::string name, std::string value);
  // The rest::Unvalidated overload leaves both attributes absent, so it is the one way to build a
  // Header without its two texts.
  explicit Header(rest::Unvalidated) {}

  const std::optional<std::string>& name() const { return name_; }
  const std::optional<std::string>& value() const { return value_; }
  // The number given to assign is the attribute's place in declaration order: 0 for name and 1 for
  // value. A new attribute must keep that numbering.
  void set_name(std::optional<std::string> v) { assign(0, &Header::name_, std::move(v)); }
  void set_value(std::optional<std::string> v) { assign(1, &Header::value_, std::move(v)); }

 private:
  std::optional<std::string> name_;
  std::optional<std::string> value_;
};

class Record : public rest::ModelBase<Record> {
 public:
  static constexpr std::string_view kModelName = "Record";
  static constexpr std::size_t kMaxPayloadLength = 1048576;
  static const Fields<Record>& fields();

  // The four required attributes come first, and only payload has a default, so a Record can state
  // payload_size and headers without carrying the payload itself. An empty headers vector is still
  // a given value, distinct from headers being absent.
  Record(std::string stream_name, std::string partition_key, std::int64_t payload_size,
         std::vector<Header> headers, std::optional<std::string> payload = std::nullopt);
  explicit Record(rest::Unvalidated) {}

  const std::optional<std::string>& stream_name() const { return stream_name_; }
  const std::optional<std::string>& partition_key() const { return partition_key_; }
  const std::optional<std::int64_t>& payload_size() const { return payload_size_; }
  const std::optional<std::vector<Header>>& headers() const { return headers_; }
  const std::optional<std::string>& payload() const { return payload_; }

  void set_stream_name(std::optional<std::string> v) { assign(0, &Record::stream_name_, std::move(v)); }
  void set_partition_key(std::optional<std::string> v) { assign(1, &Record::partition_key_, std::move(v)); }
  // payload_size is passed by value without std::move, since moving a std::int64_t gains nothing.
  void set_payload_size(std::optional<std::int64_t> v) { assign(2, &Record::payload_size_, v); }
  void set_headers(std::optional<std::vector<Header>> v) { assign(3, &Record::headers_, std::move(v)); }
  void set_payload(std::optional<std::string> v) { assign(4, &Record::payload_, std::move(v)); }

 private:
  std::optional<std::string> stream_name_;
  std::optional<std::string> partition_key_;
  std::optional<std::int64_t> payload_size_;
  // Holds the Header models by value, so a Record owns its headers.
  std::optional<std::vector<Header>> headers_;
  std::optional<std::string> payload_;
};

class PutRecordRequest : public rest::ModelBase<PutRecordRequest> {
 public:
  static constexpr std::string_view kModelName = "PutRecordRequest";
  static const Fields<PutRecordRequest>& fields();

  explicit PutRecordRequest(Record record);
  explicit PutRecordRequest(rest::Unvalidated) {}

  // The nested Record comes back as a const reference inside the optional. Callers test it before
  // use, because an Unvalidated request has none.
  const std::optional<Record>& record() const { return record_; }
  void set_record(std::optional<Record> v) { assign(0, &PutRecordRequest::record_, std::move(v)); }

 private:
  std::optional<Record> record_;
};

// The record status: a text enumeration, carried as its text.
struct RecordStatus {
  // status_ is a plain std::string, so a reply compares as *reply.status() == RecordStatus::SENT.
  // A text other than these three can still be stored in it.
  static constexpr std::string_view SENT = "SENT";
  static constexpr std::string_view PENDING = "PENDING";
  static constexpr std::string_view UNKNOWN = "UNKNOWN";
};

class RecordReply : public rest::ModelBase<RecordReply> {
 public:
  static constexpr std::string_view kModelName = "RecordReply";
  static const Fields<RecordReply>& fields();

  // upload_url is the one optional attribute of the reply and defaults to absent.
  RecordReply(std::string record_id, std::string status,
              std::optional<std::string> upload_url = std::nullopt);
  explicit RecordReply(rest::Unvalidated) {}

  const std::optional<std::string>& record_id() const { return record_id_; }
  const std::optional<std::string>& status() const { return status_; }
  const std::optional<std::string>& upload_url() const { return upload_url_; }
  void set_record_id(std::optional<std::string> v) { assign(0, &RecordReply::record_id_, std::move(v)); }
  void set_status(std::optional<std::string> v) { assign(1, &RecordReply::status_, std::move(v)); }
  void set_upload_url(std::optional<std::string> v) { assign(2, &RecordReply::upload_url_, std::move(v)); }

 private:
  std::optional<std::string> record_id_;
  std::optional<std::string> status_;
  std::optional<std::string> upload_url_;
};

class PutRecordResponse : public rest::ModelBase<PutRecordResponse> {
 public:
  static constexpr std::string_view kModelName = "PutRecordResponse";
  static const Fields<PutRecordResponse>& fields();

  explicit PutRecordResponse(RecordReply record);
  explicit PutRecordResponse(rest::Unvalidated) {}

  const std::optional<RecordReply>& record() const { return record_; }
  void set_record(std::optional<RecordReply> v) { assign(0, &PutRecordResponse::record_, std::move(v)); }

 private:
  std::optional<RecordReply> record_;
};

// No attributes: sent as "{}".
class TestPutRecordRequest : public rest::ModelBase<TestPutRecordRequest> {
 public:
  static constexpr std::string_view kModelName = "TestPutRecordRequest";
  static const Fields<TestPutRecordRequest>& fields();
};

// No attributes: any JSON value is accepted and kept as it came.
using TestPutRecordResponse = rest::Json;

// The service's error body; kept for reference, errors carry the body as received.
class Error : public rest::ModelBase<Error> {
 public:
  static constexpr std::string_view kModelName = "Error";
  static const Fields<Error>& fields();

  // These are public members with no setter, so unlike the other models they are written directly;
  // both start absent.
  std::optional<std::string> code;
  std::optional<std::string> message;
};

}  // namespace vela::ingestra_client
