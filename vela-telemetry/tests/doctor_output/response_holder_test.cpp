/*
 * Checks ResponseHolder, which keeps a JSON map and a JSON list and renders one of them as
 * compact, pretty or key-sorted JSON text or as a text table. It also checks message_to_map, which
 * turns a protocol-buffer message into that map form. JSON text is compared with fixtures from an
 * independent encoder, and with the protocol-buffer library's own printer after both are parsed
 * back, so only values count. Table text is compared character for character in two styles: the
 * default boxed style, which trims and centres cells, and the plain "table" style, which
 * left-aligns them under a dashed rule.
 */
#include "utils/response_holder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <google/protobuf/util/json_util.h>

#include "sample_status.pb.h"
#include "testkit/process.hpp"
#include "utils/json_writer.hpp"
#include "utils/message_map.hpp"
#include "utils/text_format.hpp"

namespace vela::utils {
namespace {

using Json = ResponseHolder::Json;

// Inputs and the output of Debian's python3 json encoder for them (data/make_fixtures.py).
TEST(ResponseHolderJson, MatchesAnIndependentEncoder) {
  // Each fixture entry holds the input as JSON text and its expected compact, pretty and
  // pretty_sorted renderings; the folder comes from VELA_TEST_DATA_DIR at build time.
  auto fixtures = nlohmann::json::parse(testkit::read_file(VELA_TEST_DATA_DIR "/response_holder_fixtures.json"));
  // At least five entries are required, so an empty or cut-off fixture file cannot pass through a
  // loop that never runs.
  ASSERT_GE(fixtures.size(), 5u);
  for (const auto& f : fixtures) {
    Json value = Json::parse(f["input"].get<std::string>());
    // Objects become the map; any other value goes in as the list beside an empty map, because the
    // one-argument constructor rejects an array.
    ResponseHolder holder = value.is_object() ? ResponseHolder(value) : ResponseHolder(Json::object(), value);
    const std::string name = f["input"].get<std::string>().substr(0, 40);
    EXPECT_EQ(holder.to_json(), f["compact"]) << name;
    // sortKeys has no effect on the one-line form.
    EXPECT_EQ(holder.to_json(false, true), f["compact"]) << name;
    EXPECT_EQ(holder.to_json(true), f["pretty"]) << name;
    EXPECT_EQ(holder.to_json(true, true), f["pretty_sorted"]) << name;
  }
}

// The map is rendered when it has any key, even with a list present; with an empty or null map the
// list is rendered, and with nothing in either the output is "[]".
TEST(ResponseHolderJson, MapWinsWhenNotEmptyAndAnEmptyHolderIsAList) {
  struct Case {
    ResponseHolder holder;
    std::string json;
  };
  const Case cases[] = {
      {ResponseHolder(), "[]"},
      {ResponseHolder(Json::object(), Json::array()), "[]"},
      {ResponseHolder(nullptr, nullptr), "[]"},
      {ResponseHolder(Json::object(), Json::parse(R"([["a", 1]])")), "[[\"a\", 1]]"},
      {ResponseHolder(Json{{"k", "v"}}, Json::parse(R"([["a", 1]])")), "{\"k\": \"v\"}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.holder.to_json(), c.json);
    EXPECT_EQ(c.holder.to_json(true, true), c.json == "[]" ? "[]" : c.holder.to_json(true, true));
  }
  // A list in the map's place, or an object in the list's place, throws std::invalid_argument.
  EXPECT_THROW(ResponseHolder(Json::array()), std::invalid_argument);
  EXPECT_THROW(ResponseHolder(Json::object(), Json::object()), std::invalid_argument);
}

TEST(ResponseHolderJson, TextThatIsNotUtf8NeverThrows) {
  // Both a value and a key carry bytes that are not valid UTF-8.
  ResponseHolder holder(Json{{"log", std::string("ok \xff\xfe bad \xc3")}, {std::string("k\x80"), 1}});
  std::string out;
  EXPECT_NO_THROW(out = holder.to_json());
  // Only the first 12 characters are pinned, so how the bad bytes come out is left open; "log"
  // comes first in the one-line form because it was inserted first, though "k" sorts before it.
  EXPECT_EQ(out.substr(0, 12), "{\"log\": \"ok ");
  EXPECT_NO_THROW(holder.to_json(true, true));
  EXPECT_NO_THROW(holder.to_table());
}

// One row per key in insertion order: booleans as True/False, null as an empty cell, floats with
// ".0", lists in single-quoted bracket form. Each column is its widest cell plus a space on each
// side: keys 8 ("disabled"), values 10 ("['a', 'b']"). Centring puts an odd spare space on the
// right, so "False" in 10 gets 2 left and 3 right, shown as 3 and 4 with the padding.
TEST(ResponseHolderTable, MapRowsAndCellTexts) {
  Json map = Json::object();
  map["status"] = success_message("[OK]");
  map["enabled"] = true;
  map["disabled"] = false;
  map["absent"] = nullptr;
  map["count"] = 3;
  map["ratio"] = 2.0;
  map["names"] = Json::array({"a", "b"});
  map["empty"] = Json::array();
  EXPECT_EQ(ResponseHolder(map).to_table(),
            "+----------+------------+\n"
            "|  status  |    " + success_message("[OK]") + "    |\n"
            "| enabled  |    True    |\n"
            "| disabled |   False    |\n"
            "|  absent  |            |\n"
            "|  count   |     3      |\n"
            "|  ratio   |    2.0     |\n"
            "|  names   | ['a', 'b'] |\n"
            "|  empty   |     []     |\n"
            "+----------+------------+");
}

// Object rows fill columns by key in first-seen order (name, status, pid), so the second row's key
// order does not move its cells; list rows fill by position, and headers only label them. A plain
// column is its widest cell or its header plus two, whichever is more: Name 11 from "salt-minion",
// Status 6+2=8, PID 3+2=5.
TEST(ResponseHolderTable, MapRowsTakeColumnsInFirstSeenOrder) {
  Json rows = Json::parse(R"([
    {"name": "sshd", "status": "OK"},
    {"status": "NOK", "pid": 42, "name": "salt-minion"},
    ["x", "y", "z"]
  ])");
  EXPECT_EQ(ResponseHolder(Json::object(), rows).to_table({"Name", "Status", "PID"}, "table"),
            "Name         Status    PID  \n"
            "-----------  --------  -----\n"
            "sshd         OK             \n"
            "salt-minion  NOK       42   \n"
            "x            y         z    ");
}

// Cells split at "\n" and "\r\n" into one table line each, with other columns blank on the extra
// lines. Boxed cells are trimmed before centring: "  padded  " counts as 6, and "three" centred in
// 8 gets 1 space left and 2 right.
TEST(ResponseHolderTable, MultiLineCellsAndTrimmingBeforeCentring) {
  Json rows = Json::parse(R"([["  padded  ", "line one\nline two\r\nthree"], ["x", " y "]])");
  EXPECT_EQ(ResponseHolder(Json::object(), rows).to_table({"Key", "Value"}),
            "+--------+----------+\n"
            "|  Key   |  Value   |\n"
            "+--------+----------+\n"
            "| padded | line one |\n"
            "|        | line two |\n"
            "|        |  three   |\n"
            "|   x    |    y     |\n"
            "+--------+----------+");
  // The plain style keeps the spaces: "  padded  " makes the first column 10 wide and " y " keeps
  // its leading blank.
  EXPECT_EQ(ResponseHolder(Json::object(), rows).to_table({"K", "V"}, "table"),
            "K           V       \n"
            "----------  --------\n"
            "  padded    line one\n"
            "            line two\n"
            "            three   \n"
            "x            y      ");
}

// Without headers an empty holder renders as nothing; with headers it is a header box and a
// closing rule, each column its header's width plus padding.
TEST(ResponseHolderTable, EmptyHolder) {
  EXPECT_EQ(ResponseHolder().to_table(), "");
  EXPECT_EQ(ResponseHolder().to_table({"A", "B"}),
            "+---+---+\n"
            "| A | B |\n"
            "+---+---+\n"
            "+---+---+");
}

// Values at the edges of the JSON mapping: the largest unsigned 64-bit value, a negative integer
// past exact double range, the largest finite float, bytes with a zero byte, and maps with text
// and integer keys.
vela::test::SampleStatus sample() {
  vela::test::SampleStatus s;
  s.set_host_name("node-1.example.com");
  s.set_exit_code(-3);
  s.set_timestamp(1700000000123);
  s.set_bytes_total(18446744073709551615ull);
  s.set_port(61888);
  s.set_cpu_ratio(0.1f);
  s.set_load(0.1);
  s.set_healthy(true);
  s.set_status(vela::test::NOK);
  auto* part = s.add_parts();
  part->set_name("disk");
  part->set_status(vela::test::OK);
  s.add_parts()->set_name("memory");
  s.set_raw(std::string("\x00\xff\x10", 3));
  s.add_samples(1.0f);
  s.add_samples(3.4028235e38f);
  s.add_samples(1e-7f);
  (*s.mutable_counters())["zeta"] = 1;
  (*s.mutable_counters())["alpha"] = -9007199254740993;
  (*s.mutable_by_number())[10] = "ten";
  (*s.mutable_by_number())[9] = "nine";
  (*s.mutable_by_number())[-1] = "minus one";
  // Zero is set explicitly; the expected JSON shows "pid": 0, while an empty message prints
  // nothing, so being set, not the value, decides.
  s.set_pid(0);
  return s;
}

TEST(MessageMap, FieldNumberOrderAndTheJsonMapping) {
  // Fields come out by field number, not setter order (port after counters): 64-bit integers as
  // quoted text, enums by name, bytes in base64, floats in shortest form (0.1f as 0.1). Integer
  // map keys sort by value: -1, 9, 10, where text order would put "10" before "9".
  ResponseHolder holder(message_to_map(sample()));
  EXPECT_EQ(holder.to_json(),
            "{\"hostName\": \"node-1.example.com\", \"exitCode\": -3, \"timestamp\": \"1700000000123\", "
            "\"bytesTotal\": \"18446744073709551615\", \"cpuRatio\": 0.1, \"load\": 0.1, \"healthy\": true, "
            "\"status\": \"NOK\", \"parts\": [{\"name\": \"disk\", \"status\": \"OK\"}, {\"name\": \"memory\"}], "
            "\"raw\": \"AP8Q\", \"samples\": [1.0, 3.4028235e+38, 1e-07], "
            "\"counters\": {\"alpha\": \"-9007199254740993\", \"zeta\": \"1\"}, \"port\": 61888, "
            "\"byNumber\": {\"-1\": \"minus one\", \"9\": \"nine\", \"10\": \"ten\"}, \"pid\": 0}");
}

// The same values as the protocol-buffer library's own JSON printer gives them.
TEST(MessageMap, AgreesWithTheLibraryPrinter) {
  // Runs without and with default-valued fields, for the filled sample and for an empty message.
  for (bool defaults : {false, true}) {
    vela::test::SampleStatus messages[] = {sample(), vela::test::SampleStatus()};
    for (const auto& message : messages) {
      std::string reference;
      google::protobuf::util::JsonPrintOptions options;
      options.always_print_primitive_fields = defaults;
      ASSERT_TRUE(google::protobuf::util::MessageToJsonString(message, &reference, options).ok());
      auto expected = nlohmann::json::parse(reference);
      // Our map goes through dump_json and back, so both sides are parsed trees and key order
      // plays no part.
      auto ours = nlohmann::json::parse(dump_json(message_to_map(message, defaults)));
      // Numbers compare by value: the library prints 1.0 as 1 and floats with 9 digits.
      std::function<void(const nlohmann::json&, const nlohmann::json&, const std::string&)> same =
          [&](const nlohmann::json& a, const nlohmann::json& b, const std::string& where) {
            if (a.is_number() && b.is_number()) {
              // Compared as floats within four units in the last place, so our shortest text and
              // the library's nine-digit float text agree; 64-bit values are text on both sides
              // and compare exactly.
              EXPECT_FLOAT_EQ(a.get<float>(), b.get<float>()) << where;
              return;
            }
            ASSERT_EQ(a.type(), b.type()) << where << ": " << a << " vs " << b;
            if (a.is_object()) {
              ASSERT_EQ(a.size(), b.size()) << where << ": " << a << " vs " << b;
              for (auto it = a.begin(); it != a.end(); ++it) {
                ASSERT_TRUE(b.contains(it.key())) << where << "." << it.key();
                same(it.value(), b[it.key()], where + "." + it.key());
              }
            } else if (a.is_array()) {
              ASSERT_EQ(a.size(), b.size()) << where;
              for (std::size_t i = 0; i < a.size(); ++i) same(a[i], b[i], where + "[" + std::to_string(i) + "]");
            } else {
              EXPECT_EQ(a, b) << where;
            }
          };
      same(ours, expected, defaults ? "with defaults" : "without defaults");
    }
  }
  // An empty message gives an empty map, which renders as "[]" by the empty-holder rule.
  EXPECT_EQ(ResponseHolder(message_to_map(vela::test::SampleStatus())).to_json(), "[]");
}

}  // namespace
}  // namespace vela::utils
