/*
 * Checks parse_yaml_text and the Config accessors. Scalars follow the YAML core schema: "yes"
 * stays text, 012 is decimal 12, 0o17 and 0x1f are octal and hex, and "~" or an empty value is
 * null. The accessors return stored values or defaults by rules that depend on whether the default
 * is truthy, and name the key when a value cannot be converted.
 */
#include <gtest/gtest.h>

#include "gleanix/config.hpp"

using vela::gleanix::Config;
using vela::gleanix::parse_yaml_text;
using vela::gleanix::Value;

TEST(ConfigYaml, ScalarsAreTypedByTheCoreSchema) {
  struct Case {
    const char* yaml;
    Value expected;
  } cases[] = {
      {"v: 1", 1},          {"v: 1.0", 1.0},        {"v: '1'", "1"},        {"v: -7", -7},
      {"v: 0x1f", 31},      {"v: 0o17", 15},        {"v: 1e3", 1000.0},     {"v: true", true},
      {"v: False", false},  {"v: yes", "yes"},      {"v: ~", nullptr},      {"v:", nullptr},
      {"v: \"true\"", "true"}, {"v: 012", 12},      {"v: !!str 5", "5"},    {"v: a b", "a b"},
  };
  for (const auto& c : cases) {
    Value doc = parse_yaml_text(c.yaml);
    EXPECT_EQ(doc.at("v"), c.expected) << c.yaml;
    // Types are compared too, because 1 and 1.0 compare equal as values.
    EXPECT_EQ(doc.at("v").type(), c.expected.type()) << c.yaml;
  }
}

TEST(ConfigYaml, NestedDocumentsKeepTheirShape) {
  Value doc = parse_yaml_text("collector:\n  files:\n    - label: a\n      excludes: [x, y]\n  rules: []\n");
  EXPECT_EQ(doc, Value::parse(R"({"collector":{"files":[{"label":"a","excludes":["x","y"]}],"rules":[]}})"));
}

TEST(ConfigAccessor, DefaultRules) {
  Config c(Value::parse(R"({"n":"12","f":"2.5","zero":0,"empty":"","s":5,"flag":"no"})"));
  // get_key / get_str_key: stored value as is; absent: a truthy default, else null.
  EXPECT_EQ(c.get_key("s"), 5);
  EXPECT_EQ(c.get_key("missing", "d"), "d");
  // A falsy default such as 0 or an empty list gives null, not the default.
  EXPECT_EQ(c.get_key("missing", 0), nullptr);
  EXPECT_EQ(c.get_key("missing", Value::array()), nullptr);
  EXPECT_EQ(c.get_str_key("s", "x"), 5);  // not converted when present
  EXPECT_EQ(c.get_str_key("missing", 24224), "24224");
  // get_int_key: converted only with a truthy default.
  EXPECT_EQ(c.get_int_key("n", 1), 12);
  // Without a truthy default the stored text "12" comes back unconverted.
  EXPECT_EQ(c.get_int_key("n"), "12");
  EXPECT_EQ(c.get_int_key("n", 0), "12");
  EXPECT_EQ(c.get_int_key("missing", "7"), 7);
  EXPECT_EQ(c.get_int_key("missing"), nullptr);
  // A stored 0 wins over the default 5.
  EXPECT_EQ(c.get_int_key("zero", 5), 0);
  EXPECT_EQ(c.get_float_key("f", 1.0), 2.5);
  EXPECT_EQ(c.get_float_key("missing", 1.0), 1.0);
  EXPECT_EQ(c.get_float_key("missing", 0.0), nullptr);
  // get_bool_key: the truth value; a non-empty text counts as true.
  EXPECT_TRUE(c.get_bool_key("flag"));
  // Empty text and 0 are false even with a true default.
  EXPECT_FALSE(c.get_bool_key("empty", true));
  EXPECT_FALSE(c.get_bool_key("zero", true));
  EXPECT_TRUE(c.get_bool_key("missing", true));
  EXPECT_FALSE(c.get_bool_key("missing"));
}

TEST(ConfigAccessor, UnconvertibleValuesNameTheKey) {
  Config c(Value::parse(R"({"port":"abc","ratio":[1]})"));
  try {
    c.get_int_key("port", 24224);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("'port'"), std::string::npos) << e.what();
  }
  EXPECT_THROW(c.get_float_key("ratio", 1.0), std::runtime_error);
  // A root that is not an object is refused.
  EXPECT_THROW(Config(Value("text")), std::runtime_error);
}
