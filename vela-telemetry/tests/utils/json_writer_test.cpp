#include "utils/json_writer.hpp"

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace vela::utils {
namespace {

using Json = nlohmann::ordered_json;

Json load_fixture() {
  std::ifstream in(VELA_TEST_DATA_DIR "/json_writer_fixture.json");
  EXPECT_TRUE(in) << "fixture missing";
  return Json::parse(in);
}

std::string hex_to_bytes(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// Every value of the fixture in every layout, against the text Debian's python3 wrote for it.
TEST(JsonWriter, MatchesTheReferenceEncoderByteForByte) {
  const Json fixture = load_fixture();
  ASSERT_GT(fixture["cases"].size(), 100u);
  for (const auto& c : fixture["cases"]) {
    const Json& l = c["layout"];
    JsonLayout layout;
    layout.indent = l["indent"].is_null() ? -1 : l["indent"].get<int>();
    layout.sort_keys = l["sort_keys"].get<bool>();
    layout.ensure_ascii = l["ensure_ascii"].get<bool>();
    layout.item_separator = l["separators"][0].get<std::string>();
    layout.key_separator = l["separators"][1].get<std::string>();
    EXPECT_EQ(dump_json(c["value"], layout), c["expected"].get<std::string>())
        << "layout " << l.dump() << " value " << c["value"].dump();
  }
}

// Bytes that are not UTF-8 never throw; each broken sequence reads as the reference reads it.
TEST(JsonWriter, InvalidUtf8BecomesReplacementCharacters) {
  const Json fixture = load_fixture();
  ASSERT_FALSE(fixture["invalid_utf8"].empty());
  for (const auto& c : fixture["invalid_utf8"]) {
    const Json text = hex_to_bytes(c["hex"].get<std::string>());
    JsonLayout raw;
    raw.ensure_ascii = false;
    EXPECT_EQ(dump_json(text), c["ascii"].get<std::string>()) << c["hex"];
    EXPECT_EQ(dump_json(text, raw), c["raw"].get<std::string>()) << c["hex"];
    // Also as an object key.
    EXPECT_EQ(dump_json(Json{{text.get<std::string>(), 1}}), "{" + c["ascii"].get<std::string>() + ": 1}");
  }
}

// A document nested far deeper than any call stack could follow is still written.
TEST(JsonWriter, DeepNestingDoesNotExhaustTheStack) {
  constexpr int kDepth = 200000;
  Json root = Json::array();
  Json* cursor = &root;
  for (int i = 0; i < kDepth; ++i) {
    cursor->push_back(Json::object());
    cursor = &(*cursor)[0];
    (*cursor)["k"] = Json::array();
    cursor = &(*cursor)["k"];
  }
  const std::string text = dump_json(root);
  EXPECT_EQ(text.size(), 1 + kDepth * std::string("{\"k\": []}").size() + 1);
  EXPECT_EQ(text.substr(0, 12), "[{\"k\": [{\"k\"");
}

TEST(JsonWriter, OutputFormatNames) {
  EXPECT_EQ(parse_output_format("table"), OutputFormat::table);
  EXPECT_EQ(parse_output_format("json"), OutputFormat::json);
  for (const char* other : {"JSON", "Table", "", "yaml", "json "}) EXPECT_EQ(parse_output_format(other), std::nullopt) << other;
  EXPECT_EQ(output_format_name(OutputFormat::json), "json");
  EXPECT_EQ(output_format_name(OutputFormat::table), "table");
}

}  // namespace
}  // namespace vela::utils
