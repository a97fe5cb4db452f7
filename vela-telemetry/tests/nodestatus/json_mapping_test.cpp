// The JSON form of node status messages: what is written for defaults, 64-bit integers and
// enumerations, and what reading accepts and refuses.
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>

#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "nodestatus/json_mapping.hpp"

namespace {

namespace ns = vela::nodestatus;
namespace pb = vela::telemetry;

// One case that writes JSON: a label, a factory giving a freshly filled message, and the expected
// text.
struct WriteCase {
  std::string name;
  std::function<std::unique_ptr<google::protobuf::Message>()> build;
  // The expected text uses nlohmann's compact dump, with no spaces, in the writer's key order.
  std::string expected;  // nlohmann's compact text of the mapping
};

// Wraps a typed fill function into a factory of base-class messages. Each call builds a new M and
// applies the copied fill.
template <class M>
std::function<std::unique_ptr<google::protobuf::Message>()> make(std::function<void(M&)> fill) {
  return [fill] {
    auto m = std::make_unique<M>();
    fill(*m);
    return m;
  };
}

TEST(NodeStatusJson, WritesTheMappingsDefaultsAndKinds) {
  // The cases show the following. Default scalars and zero enumerations are left out. Enumerations
  // are written by name and int64 as a digit string. Whole doubles keep ".0". Network state keys
  // drop underscores. Keys follow field number order, not the order they were set in. A set but
  // empty message is written as {}.
  const std::vector<WriteCase> cases = {
      {"unknown status is left out", make<pb::ServiceStatus>([](auto& m) { m.set_name("salt-api"); }),
       R"({"name":"salt-api"})"},
      {"both enumerations at zero are left out",
       make<pb::ClusterDetails>([](auto& m) {
         m.set_crn("crn:1");
         // Per the expected output, TORVIK and UNKNOWN are the zero numbers of their enumerations.
         m.set_type(pb::ClusterDetails::TORVIK);
         m.set_platform(pb::ClusterDetails::UNKNOWN);
       }),
       R"({"crn":"crn:1"})"},
      {"enumerations by name",
       make<pb::ClusterDetails>([](auto& m) {
         m.set_type(pb::ClusterDetails::FREEIPA);
         m.set_platform(pb::ClusterDetails::AZURE);
       }),
       R"({"type":"FREEIPA","platform":"AZURE"})"},
      {"zero value left out, int64 as digits",
       make<pb::QmServiceMetricEvent>([](auto& m) {
         m.set_name("m1");
         m.set_value(0);
         // This int64 is written as the string "1614834367", not as a number.
         m.set_timestamp(1614834367);
       }),
       R"({"name":"m1","timestamp":"1614834367"})"},
      {"whole doubles stay fractions",
       make<pb::QmServiceMetricEvent>([](auto& m) { m.set_value(7); }), R"({"value":7.0})"},
      {"state names lose their underscores",
       make<pb::NetworkConnections>([](auto& m) { m.set_time_wait(3); }), R"({"TIMEWAIT":3})"},
      {"every state in field order",
       make<pb::NetworkConnections>([](auto& m) {
         // Set out of order, but written in field order: LISTEN, SYNSEND, FINWAIT1, LASTACK.
         m.set_last_ack(10);
         m.set_fin_wait_1(8);
         m.set_listen(1);
         m.set_syn_send(6);
       }),
       R"({"LISTEN":1,"SYNSEND":6,"FINWAIT1":8,"LASTACK":10})"},
      {"an empty message that was set is an empty object",
       make<pb::QmHealthChecksReport>([](auto& m) { m.mutable_clusterdetails(); }),
       R"({"clusterDetails":{}})"},
      {"a removed message is gone",
       make<pb::QmServiceHealthCheckEvent>([](auto& m) {
         m.mutable_clusterdetails()->set_name("c");
         // Clearing removes the presence of the message, so its key is gone even though a field
         // was set in it first.
         m.clear_clusterdetails();
       }),
       R"({})"},
      {"underscore names become camel case, fields in number order",
       make<pb::CpuMetrics>([](auto& m) {
         // mutable_freq() alone makes freq present, so it is written as {}. Key order follows the
         // field numbers: count, logicalCount, loadAvg, freq.
         m.mutable_freq();
         m.set_logical_count(8);
         m.add_load_avg(0.5f);
         m.set_count(4);
       }),
       R"({"count":4,"logicalCount":8,"loadAvg":[0.5],"freq":{}})"},
      {"maps and repeated texts",
       make<pb::MeteringDetails>([](auto& m) {
         (*m.mutable_ingestradetails())["url"] = "https://x";
         m.set_heartbeatagentrunning(pb::NOK);
       }),
       R"({"ingestraDetails":{"url":"https://x"},"heartbeatAgentRunning":"NOK"})"},
  };
  for (const auto& c : cases) {
    auto message = c.build();
    // Compared as text, so key order and number spelling count.
    EXPECT_EQ(ns::to_json(*message).dump(), c.expected) << c.name;
  }
}

TEST(NodeStatusJson, FloatLoadAveragesReadBackAsTheSameFloat) {
  pb::CpuMetrics m;
  // Values like 1/3 and 3.4e-5 are not exact in binary. The written text must carry enough digits
  // for reading to give the same float, and EXPECT_EQ compares exactly.
  for (float f : {0.1f, 1.0f / 3.0f, 12.34f, 3.4e-5f}) m.add_load_avg(f);
  auto back = ns::parse_json<pb::CpuMetrics>(ns::to_json(m));
  ASSERT_EQ(back.load_avg_size(), m.load_avg_size());
  for (int i = 0; i < m.load_avg_size(); ++i) EXPECT_EQ(back.load_avg(i), m.load_avg(i));
}

// One case that reads JSON. `check` runs only when ok is true, and defaults to checking nothing.
struct ReadCase {
  std::string name;
  std::string text;
  bool ok;
  std::function<void(const pb::SystemMetrics&)> check = [](const pb::SystemMetrics&) {};
};

TEST(NodeStatusJson, ReadsLeniently) {
  // Reading accepts proto field names as well as JSON keys, unknown keys at any depth, int64 as
  // digits or a number, and enumerations by exact name or number (3 reads as GCP). null leaves a
  // field unset. A wrong kind, an unknown or wrongly cased name, a fraction for an integer, a root
  // that is not an object, or broken text must each throw SchemaError.
  const std::vector<ReadCase> cases = {
      {"field name as well as JSON key", R"({"cpu": {"logical_count": 8, "count": 2}})", true,
       [](const auto& m) {
         EXPECT_EQ(m.cpu().logical_count(), 8);
         EXPECT_EQ(m.cpu().count(), 2);
       }},
      {"unknown keys dropped at any depth",
       R"({"extra": {"a": [1, {"b": "NOPE"}]}, "cpu": {"times": {"idle": 5.5, "who": "x"}}})", true,
       [](const auto& m) { EXPECT_EQ(m.cpu().times().idle(), 5.5); }},
      {"int64 from digits or a number", R"({"timestamp": "1614834367", "disk": {"io": {"readBytes": 12}}})",
       true,
       [](const auto& m) {
         EXPECT_EQ(m.timestamp(), 1614834367);
         EXPECT_EQ(m.disk().io().read_bytes(), 12);
       }},
      {"enumeration by name or number", R"({"clusterDetails": {"type": "MELANTO", "platform": 3}})", true,
       [](const auto& m) {
         EXPECT_EQ(m.clusterdetails().type(), pb::ClusterDetails::MELANTO);
         EXPECT_EQ(m.clusterdetails().platform(), pb::ClusterDetails::GCP);
       }},
      {"null leaves a field unset", R"({"cpu": null, "timestamp": null})", true,
       [](const auto& m) {
         EXPECT_FALSE(m.has_cpu());
         EXPECT_EQ(m.timestamp(), 0);
       }},
      {"unknown enumeration name", R"({"clusterDetails": {"platform": "MARS"}})", false},
      {"enumeration name in the wrong case", R"({"clusterDetails": {"type": "torvik"}})", false},
      {"text for a number", R"({"cpu": {"count": "four"}})", false},
      {"object for a text", R"({"velaTelemetryVersion": {"v": 1}})", false},
      {"array for a message", R"({"cpu": [1, 2]})", false},
      {"fraction for an integer", R"({"cpu": {"count": 1.5}})", false},
      {"not an object", R"([1, 2, 3])", false},
      {"malformed", R"({"cpu": {"count": 1)", false},
      {"truncated text", R"({"timest)", false},
  };
  for (const auto& c : cases) {
    pb::SystemMetrics m;
    if (c.ok) {
      // A successful read must also pass its check.
      ASSERT_NO_THROW(ns::from_json_text(c.text, m)) << c.name;
      c.check(m);
    } else {
      // Syntax errors too must come out as SchemaError, not as a parser exception.
      EXPECT_THROW(ns::from_json_text(c.text, m), ns::SchemaError) << c.name;
    }
  }
}

TEST(NodeStatusJson, UnknownEnumerationNamesAreFoundInsideListsAndMaps) {
  // An unknown enumeration name is refused even inside a list element or a nested list.
  EXPECT_THROW(ns::parse_json_text<pb::ServicesDetails>(
                   R"({"services": [{"name": "a", "status": "OK"}, {"name": "b", "status": "GREAT"}]})"),
               ns::SchemaError);
  EXPECT_THROW(ns::parse_json_text<pb::NodeStatusReport>(
                   R"({"nodes": [{"servicesDetails": {"qmServices": [{"status": "nope"}]}}]})"),
               ns::SchemaError);
  // Unknown keys, even ones close to a field's name, are ignored.
  auto ok = ns::parse_json_text<pb::ServiceStatus>(R"({"name": "a", "status": "NOK", "status_x": "??"})");
  EXPECT_EQ(ok.status(), pb::NOK);
  // Written without a status key, read back as UNKNOWN.
  pb::ServiceStatus unknown;
  unknown.set_name("x");
  // UNKNOWN is not written, and an absent status reads back as UNKNOWN.
  EXPECT_EQ(ns::parse_json<pb::ServiceStatus>(ns::to_json(unknown)).status(), pb::UNKNOWN);
}

TEST(NodeStatusJson, DeepNestingIsAnErrorOrIgnoredNeverACrash) {
  // 200000 levels of arrays. Whether under an unknown key or as the root, this must end in
  // SchemaError rather than exhaust the stack.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  pb::SystemMetrics m;
  EXPECT_THROW(ns::from_json_text(R"({"unknown": )" + deep + "}", m), ns::SchemaError);
  EXPECT_THROW(ns::from_json_text(deep, m), ns::SchemaError);
  std::string objects;
  // 50000 levels of objects under "cpu" keys, closed by a matching number of braces.
  for (int i = 0; i < 50000; ++i) objects += R"({"cpu": )";
  objects += "{}" + std::string(50000, '}');
  EXPECT_THROW(ns::from_json_text(objects, m), ns::SchemaError);
}

TEST(NodeStatusEnums, LookUpByExactNameAndByValue) {
  // Names must match exactly. Lower case, an empty name, or a number the enumeration does not name
  // (7 here) throw SchemaError.
  EXPECT_EQ(ns::enum_value<pb::ClusterDetails::ClusterType>("FREEIPA"), pb::ClusterDetails::FREEIPA);
  EXPECT_EQ(ns::enum_value<pb::ClusterDetails::CloudPlatform>("PALVARO"), pb::ClusterDetails::PALVARO);
  EXPECT_EQ(ns::enum_value<pb::HealthStatus>("UNKNOWN"), pb::UNKNOWN);
  EXPECT_THROW(ns::enum_value<pb::ClusterDetails::CloudPlatform>("aws"), ns::SchemaError);
  EXPECT_THROW(ns::enum_value<pb::HealthStatus>(""), ns::SchemaError);
  EXPECT_EQ(ns::enum_name(pb::ClusterDetails::MELANTO), "MELANTO");
  EXPECT_EQ(ns::enum_name(pb::NOK), "NOK");
  EXPECT_THROW(ns::enum_name(static_cast<pb::HealthStatus>(7)), ns::SchemaError);
}

// The mapping is written and read by hand for speed; the protocol buffers library's own JSON
// utilities are the independent reference it must agree with, on every message of the schema
// filled with random values of every kind.
namespace pin {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// Fills any message of the schema through reflection with random values. Its seed makes every run
// fill the same messages.
class Filler {
 public:
  explicit Filler(unsigned seed) : random_(seed) {}

  // Each field is skipped with chance 1/3. Repeated fields and maps get 0 to 3 elements. Singular
  // message fields are filled only below depth 3.
  void fill(Message& message, int depth) {
    const Descriptor& type = *message.GetDescriptor();
    for (int i = 0; i < type.field_count(); ++i) {
      const FieldDescriptor& field = *type.field(i);
      if (pick(3) == 0) continue;  // some fields stay unset
      if (field.is_repeated()) {
        const int count = pick(4);
        for (int n = 0; n < count; ++n) {
          if (field.is_map()) {
            // The map key is set as a string. "key" plus a one-digit index as its fourth character
            // keeps the keys of one map distinct.
            Message& entry = *message.GetReflection()->AddMessage(&message, &field);
            // Distinct keys: a map keeps one entry per key, and the reference compares entries.
            entry.GetReflection()->SetString(&entry, field.message_type()->map_key(), "key" + std::to_string(n) + text());
            set(entry, *field.message_type()->map_value(), depth);
          } else {
            set(message, field, depth);
          }
        }
      } else if (field.cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE || depth < 3) {
        set(message, field, depth);
      }
    }
  }

 private:
  // Uniform in 0 to n-1.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }

  // 0 to 5 pieces. Quotes, backslash, control characters, multi-byte UTF-8 and U+2028 all exercise
  // the escaping of both writers.
  std::string text() {
    static const std::vector<std::string> pieces = {"a", "Z", "0", " ", "\"", "\\", "/", "\n", "\t", "\x01",
                                                    "\x7f", "é", "€", "😀", "<", "&", "'", "\u2028"};
    std::string s;
    for (int n = pick(6); n > 0; --n) s += pieces[static_cast<std::size_t>(pick(static_cast<int>(pieces.size())))];
    return s;
  }

  // Half the time an edge value. 9007199254740993 is 2^53 + 1, which a double cannot hold, so any
  // detour through double shows up.
  std::int64_t int64() {
    static const std::vector<std::int64_t> edges = {0, 1, -1, 1614834367, 9007199254740993,
                                                    std::numeric_limits<std::int64_t>::max(),
                                                    std::numeric_limits<std::int64_t>::min()};
    if (pick(2) == 0) return edges[static_cast<std::size_t>(pick(static_cast<int>(edges.size())))];
    return std::uniform_int_distribution<std::int64_t>()(random_);
  }

  double floating() {
    // No -0.0: the reference writes it as "-0", which a JSON reader that keeps integers apart
    // reads as the integer 0.
    static const std::vector<double> edges = {0.0, 7.0, 0.1, 1e-05, 1e15, 1e16, 1e300, 5e-324, -2.5,
                                              std::numeric_limits<double>::infinity(),
                                              -std::numeric_limits<double>::infinity()};
    // Half the time an edge value: the infinities, the smallest subnormal, and whole numbers
    // around 1e15 to 1e16 where number spelling changes.
    if (pick(2) == 0) return edges[static_cast<std::size_t>(pick(static_cast<int>(edges.size())))];
    return std::uniform_real_distribution<double>(-1e6, 1e6)(random_);
  }

  // Either a double cast down (a third of the time), which can overflow to infinity, or a random
  // bit pattern, with NaN and -0 replaced by 0.5.
  float single() {
    if (pick(3) == 0) return static_cast<float>(floating());
    std::uint32_t bits = std::uniform_int_distribution<std::uint32_t>()(random_);
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return std::isnan(f) || (f == 0 && std::signbit(f)) ? 0.5f : f;  // NaN never equals itself
  }

  // Sets one value for a singular field, or appends one for a repeated field.
  void set(Message& message, const FieldDescriptor& field, int depth) {
    const auto* r = message.GetReflection();
    const bool add = field.is_repeated();
    switch (field.cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32: {
        // Truncated from int64, so edge values wrap. With two's complement, the int64 maximum
        // becomes -1.
        const auto v = static_cast<std::int32_t>(int64());
        add ? r->AddInt32(&message, &field, v) : r->SetInt32(&message, &field, v);
        break;
      }
      case FieldDescriptor::CPPTYPE_INT64: {
        const auto v = int64();
        add ? r->AddInt64(&message, &field, v) : r->SetInt64(&message, &field, v);
        break;
      }
      case FieldDescriptor::CPPTYPE_UINT32:
      case FieldDescriptor::CPPTYPE_UINT64:
        // FAIL returns from set, leaving this field unset.
        FAIL() << "the schema gained unsigned fields: extend the filler";
        break;
      case FieldDescriptor::CPPTYPE_DOUBLE: {
        const double v = floating();
        add ? r->AddDouble(&message, &field, v) : r->SetDouble(&message, &field, v);
        break;
      }
      case FieldDescriptor::CPPTYPE_FLOAT: {
        const float v = single();
        add ? r->AddFloat(&message, &field, v) : r->SetFloat(&message, &field, v);
        break;
      }
      case FieldDescriptor::CPPTYPE_BOOL: {
        const bool v = pick(2) == 0;
        add ? r->AddBool(&message, &field, v) : r->SetBool(&message, &field, v);
        break;
      }
      case FieldDescriptor::CPPTYPE_ENUM: {
        const auto& type = *field.enum_type();
        // Mostly known values; now and then a number the enumeration does not name.
        const int v = pick(8) == 0 ? 42 : type.value(pick(type.value_count()))->number();
        add ? r->AddEnumValue(&message, &field, v) : r->SetEnumValue(&message, &field, v);
        break;
      }
      case FieldDescriptor::CPPTYPE_STRING: {
        const std::string v = text();
        add ? r->AddString(&message, &field, v) : r->SetString(&message, &field, v);
        break;
      }
      case FieldDescriptor::CPPTYPE_MESSAGE:
        // The new or existing message is filled one level deeper, which is what the depth limit in
        // fill counts.
        fill(add ? *r->AddMessage(&message, &field) : *r->MutableMessage(&message, &field), depth + 1);
        break;
    }
  }

  std::mt19937 random_;
};

// Walks every message type of the file that declares SystemMetrics, nested types included, using a
// stack. Map entry types are skipped, since only they have a map key and they are filled through
// their map fields.
std::vector<const Descriptor*> every_message_type() {
  std::vector<const Descriptor*> types;
  std::vector<const Descriptor*> pending;
  const auto& file = *vela::telemetry::SystemMetrics::descriptor()->file();
  for (int i = 0; i < file.message_type_count(); ++i) pending.push_back(file.message_type(i));
  while (!pending.empty()) {
    const Descriptor* type = pending.back();
    pending.pop_back();
    if (type->map_key() != nullptr) continue;  // a map's entry type
    types.push_back(type);
    for (int i = 0; i < type->nested_type_count(); ++i) pending.push_back(type->nested_type(i));
  }
  return types;
}

TEST(NodeStatusJson, AgreesWithTheLibrarysOwnMappingBothWays) {
  google::protobuf::DynamicMessageFactory factory;
  const auto types = every_message_type();
  // A sanity floor showing the walk really found the schema.
  ASSERT_GT(types.size(), 20u);
  Filler filler(20261216);
  int compared = 0;
  // 40 rounds over every type, each with new random content from the one seeded filler.
  for (int round = 0; round < 40; ++round) {
    for (const Descriptor* type : types) {
      std::unique_ptr<Message> message(factory.GetPrototype(type)->New());
      filler.fill(*message, 0);

      std::string reference;
      // The library writes with default options: default values left out, lowerCamel keys.
      ASSERT_TRUE(google::protobuf::util::MessageToJsonString(*message, &reference).ok());
      const std::string ours = ns::to_json(*message).dump();
      // Same keys and values; the reference writes whole doubles as integers, which compare equal.
      EXPECT_EQ(nlohmann::json::parse(ours), nlohmann::json::parse(reference))
          << type->full_name() << "\nours:      " << ours << "\nreference: " << reference;

      std::unique_ptr<Message> back(message->New());
      // Our reader must read the library's text back into an equal message.
      ASSERT_NO_THROW(ns::from_json_text(reference, *back)) << reference;
      EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*message, *back)) << reference;

      std::unique_ptr<Message> theirs(message->New());
      // The library must read our text back into an equal message.
      ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(ours, theirs.get()).ok()) << ours;
      EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*message, *theirs)) << ours;
      ++compared;
    }
  }
  // Every type in every round reached the end of its comparisons.
  EXPECT_EQ(compared, 40 * static_cast<int>(types.size()));
}


// Unknown keys with values of every kind, and null for a known field, at every level.
void add_junk(nlohmann::ordered_json& value, std::mt19937& random) {
  // Recurses before adding anything, so the added junk is never itself extended.
  if (value.is_array()) {
    for (auto& element : value) add_junk(element, random);
    return;
  }
  if (!value.is_object()) return;
  for (auto& [key, element] : value.items()) add_junk(element, random);
  // Half the time an unknown key with a mixed value.
  if (random() % 2 == 0) value["zzUnknown"] = nlohmann::ordered_json::parse(R"({"a": [1, {"b": null}, "x"], "c": 2.5})");
  // A third of the time a null under a known key, which must leave the field unset. In types
  // without that field it is one more unknown key.
  if (random() % 3 == 0) value["velaTelemetryVersion"] = nullptr;
}

// The reader of texts and the reader of documents: the same message, or both an error.
void expect_same_reading(const Message& prototype, const std::string& text) {
  // Reads the same text with the text reader and with the document reader. Malformed text makes
  // the document parser throw its own exception, which counts as a failure. The messages are
  // compared even when both reads failed, so whatever each leaves behind must match too.
  std::unique_ptr<Message> from_text(prototype.New()), from_document(prototype.New());
  bool text_failed = false, document_failed = false;
  try {
    ns::from_json_text(text, *from_text);
  } catch (const ns::SchemaError&) {
    text_failed = true;
  }
  try {
    ns::from_json(ns::Json::parse(text), *from_document);
  } catch (const ns::SchemaError&) {
    document_failed = true;
  } catch (const nlohmann::json::exception&) {
    document_failed = true;  // malformed text
  }
  EXPECT_EQ(text_failed, document_failed) << text;
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*from_text, *from_document)) << text;
}

TEST(NodeStatusJson, TextIsReadAsItsDocumentIs) {
  google::protobuf::DynamicMessageFactory factory;
  Filler filler(7);
  // A separate seed for the junk, so the filled content does not depend on it.
  std::mt19937 random(11);
  for (int round = 0; round < 10; ++round) {
    for (const Descriptor* type : every_message_type()) {
      std::unique_ptr<Message> message(factory.GetPrototype(type)->New());
      filler.fill(*message, 0);
      auto document = ns::to_json(*message);
      add_junk(document, random);
      expect_same_reading(*message, document.dump());
    }
  }
  const vela::telemetry::SystemMetrics metrics;
  const vela::telemetry::MeteringDetails metering;
  // The cases cover the following. With a repeated key, the later value wins, for messages, lists
  // and maps alike. A snake-case and a camel-case key for one field count as a repeat. A trailing
  // null clears the field. Wrong kinds are tried in lists, maps and messages. The input may also
  // be no document, two documents, an invalid UTF-8 byte, or nesting of 150 and of 98 levels under
  // an unknown key.
  const std::vector<std::pair<const Message*, std::string>> cases = {
      // A key given twice: the later value replaces the earlier, lists and messages included.
      {&metrics, R"({"cpu": {"count": 1}, "cpu": {"logicalCount": 2}})"},
      {&metrics, R"({"cpu": {"loadAvg": [1, 2], "loadAvg": [3]}})"},
      {&metrics, R"({"timestamp": 5, "timestamp": null})"},
      {&metrics, R"({"cpu": {"logical_count": 1, "logicalCount": 2}})"},
      {&metering, R"({"eventDetails": {"a": "1"}, "eventDetails": {"b": "2"}})"},
      // Wrong kinds, wherever they are.
      {&metrics, R"({"cpu": {"loadAvg": [null]}})"},
      {&metrics, R"({"cpu": {"loadAvg": [[1]]}})"},
      {&metrics, R"({"cpu": {"loadAvg": {"a": 1}}})"},
      {&metrics, R"({"cpu": {"loadAvg": 1}})"},
      {&metrics, R"({"cpu": 5})"},
      {&metrics, R"({"cpu": [{}]})"},
      {&metrics, R"({"timestamp": {}})"},
      {&metrics, R"({"clusterDetails": {"type": []}})"},
      {&metrics, R"({"disk": {"topVarlog": [{"path": "a"}, 3]}})"},
      {&metering, R"({"eventDetails": {"a": 1}})"},
      {&metering, R"({"eventDetails": {"a": {"b": "c"}}})"},
      {&metering, R"({"eventDetails": {"a": ["c"]}})"},
      {&metering, R"({"eventDetails": {"a": null}})"},
      {&metering, R"({"eventDetails": ["a"]})"},
      {&metering, R"({"eventDetails": "a"})"},
      // Not a document, or not one object.
      {&metrics, "[]"}, {&metrics, "5"}, {&metrics, "\"x\""}, {&metrics, ""}, {&metrics, "{} {}"},
      {&metrics, "{\"velaTelemetryVersion\": \"\xff\"}"},
      {&metrics, R"({"zz": )" + std::string(150, '[') + std::string(150, ']') + "}"},
      {&metrics, R"({"zz": )" + std::string(98, '[') + std::string(98, ']') + "}"},
  };
  // Each case must read the same way through both readers.
  for (const auto& [prototype, text] : cases) expect_same_reading(*prototype, text);
}

}  // namespace pin

}  // namespace
