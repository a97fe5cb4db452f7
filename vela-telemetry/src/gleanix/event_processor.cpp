/*
 * Turns every line of a collected file into one forward-protocol record and hands it to a shared
 * ForwardClient. The constructor reads the "fluentProcessor" mapping once, checks the port and
 * packs any additional fields to MessagePack a single time. process builds each record from those
 * stored bytes and the line, and close flushes the client and reports how many records were lost.
 */
#include "gleanix/event_processor.hpp"

#include <stdexcept>

#include <fmt/format.h>
#include <msgpack.hpp>

#include "gleanix/text_lines.hpp"
#include "utils/logging.hpp"

namespace vela::gleanix {
namespace {

const utils::Logger kLog("gleanix.event_processor");

struct StringSink {
  std::string& s;
  void write(const char* data, size_t n) { s.append(data, n); }
};
using Packer = msgpack::packer<StringSink>;

// MessagePack text is a header carrying the byte length followed by the raw bytes; the length is
// cast to 32 bits.
void pack_str(Packer& pk, std::string_view s) {
  pk.pack_str(static_cast<uint32_t>(s.size()));
  pk.pack_str_body(s.data(), static_cast<uint32_t>(s.size()));
}

// Maps JSON kinds onto MessagePack recursively: signed and unsigned integers keep their kind,
// mapping keys become text, and any other kind is written as nil.
void pack_value(Packer& pk, const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: pk.pack_nil(); break;
    case Value::value_t::boolean: v.get<bool>() ? pk.pack_true() : pk.pack_false(); break;
    case Value::value_t::number_integer: pk.pack_int64(v.get<int64_t>()); break;
    case Value::value_t::number_unsigned: pk.pack_uint64(v.get<uint64_t>()); break;
    case Value::value_t::number_float: pk.pack_double(v.get<double>()); break;
    case Value::value_t::string: pack_str(pk, v.get_ref<const std::string&>()); break;
    case Value::value_t::array:
      pk.pack_array(static_cast<uint32_t>(v.size()));
      for (const auto& item : v) pack_value(pk, item);
      break;
    case Value::value_t::object:
      pk.pack_map(static_cast<uint32_t>(v.size()));
      for (const auto& [key, item] : v.items()) {
        pack_str(pk, key);
        pack_value(pk, item);
      }
      break;
    default: pk.pack_nil(); break;
  }
}

}  // namespace

EventProcessor::EventProcessor(const Value& fluent_processor) {
  Config config(fluent_processor);
  std::string host = config.get_text("host", "localhost");
  long long port = to_int(config.get_int_key("port", 24224), "port");
  if (port < 0 || port > 65535) throw std::runtime_error(fmt::format("Configuration 'port' is out of range: {}", port));
  std::string base_tag = config.get_text("tag");
  message_field_ = config.get_text("messageField", "message");
  include_time_ = config.get_bool_key("includeTime");
  additional_fields_key_ = config.get_text("additionalFieldsKey", "additionalContext");
  // The empty-mapping default is falsy and so counts as no default: an absent key gives null,
  // which is accepted as no extra fields.
  Value fields = config.get_key("additionalFields", Value::object());
  if (!fields.is_null() && !fields.is_object())
    throw std::runtime_error("Configuration 'additionalFields' of 'fluentProcessor' must be a mapping");
  // An empty mapping leaves the packed string empty, which process reads as no extra fields.
  if (fields.is_object() && !fields.empty()) {
    StringSink sink{packed_additional_fields_};
    Packer pk(sink);
    pack_value(pk, fields);
  }
  ForwardClientOptions options;
  // An empty host or port 0 keeps the option defaults, localhost:24224.
  if (!host.empty() && port != 0) {
    options.host = host;
    options.port = static_cast<int>(port);
  }
  client_ = std::make_unique<ForwardClient>(base_tag, options);
}

void EventProcessor::process(const std::string& name, const std::string& path, const std::filesystem::path& real_path) {
  std::string tag_name = name;
  // Each "*" becomes the source path with "/" turned into ".", e.g. name "app.*" with path
  // "/var/log/x.log" gives "app..var.log.x.log".
  if (tag_name.find('*') != std::string::npos) {
    std::string dotted = path;
    for (auto& c : dotted)
      if (c == '/') c = '.';
    std::string replaced;
    for (char c : tag_name) {
      if (c == '*') replaced += dotted;
      else replaced += c;
    }
    tag_name = std::move(replaced);
  }
  LineReader reader(real_path, 100000);
  std::string line, record;
  bool terminated = false;
  const bool with_fields = !packed_additional_fields_.empty();
  while (reader.next(line, terminated)) {
    // The line break is put back so the message matches the file's text; a final line without one
    // is sent as read.
    if (terminated) line += '\n';
    record.clear();
    StringSink sink{record};
    Packer pk(sink);
    // The stored bytes are one complete packed map, so appending them raw forms the value of the
    // second key and keeps the count of 2 correct.
    pk.pack_map(with_fields ? 2 : 1);
    pack_str(pk, message_field_);
    pack_str(pk, line);
    if (with_fields) {
      pack_str(pk, additional_fields_key_);
      record.append(packed_additional_fields_);
    }
    // With includeTime the record carries the current time with nanoseconds; otherwise the client
    // stamps the whole second itself.
    if (include_time_) {
      client_->emit(tag_name, record, std::chrono::system_clock::now());
    } else {
      client_->emit(tag_name, record);
    }
  }
}

// Repeated calls return at once, so the client is closed and the drop count reported a single
// time.
void EventProcessor::close() {
  if (closed_) return;
  closed_ = true;
  client_->close();
  if (auto dropped = client_->dropped(); dropped > 0) {
    kLog.warning(fmt::format("{} log records could not be delivered to the log forwarder at {} and were dropped",
                             dropped, client_->endpoint()));
  }
}

}  // namespace vela::gleanix
