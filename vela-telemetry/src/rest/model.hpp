#pragma once
// Model conventions shared by both generated clients. A model class lists its attributes once,
// in declaration order: attribute name, JSON key, type text, whether it is required, an optional
// length limit, and the member that holds the value. From that one table come the type map
// (`swagger_types`), the key map (`attribute_map`), to_dict, to_str, equality, serialisation and
// decoding. Values are std::optional: absent attributes are never sent, not even as null.
//
//   class Header : public rest::ModelBase<Header> {
//    public:
//     static constexpr std::string_view kModelName = "Header";
//     static const rest::Fields<Header>& fields();   // {rest::field("name", "name", "str", ...)}
//   };
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "rest/api_exception.hpp"
#include "rest/configuration.hpp"
#include "utils/json_writer.hpp"

namespace vela::rest {

using Json = nlohmann::ordered_json;

// Calendar date and date-time as the services write them (ISO 8601).
struct Date {
  int year = 1970, month = 1, day = 1;
  std::string isoformat() const;
  static std::optional<Date> parse(std::string_view text);
  bool operator==(const Date&) const = default;
};

struct DateTime {
  Date date;
  int hour = 0, minute = 0, second = 0, microsecond = 0;
  std::optional<int> utc_offset_minutes;  // absent: a naive time
  std::string isoformat() const;
  static std::optional<DateTime> parse(std::string_view text);
  bool operator==(const DateTime&) const = default;
};

struct AttributeInfo {
  std::string name;
  std::string json_key;
  std::string type;
  bool required = false;
  std::optional<std::size_t> max_length;
};

// How nested values are keyed when a model becomes a map.
enum class KeyStyle { AttributeName, JsonKey };

// What decoding needs to know about the package it decodes for (error wording, validation).
struct DecodeContext {
  const PackagePolicy* policy;
};

class Model {
 public:
  virtual ~Model() = default;
  virtual std::string_view model_name() const = 0;
  virtual const std::vector<AttributeInfo>& attributes() const = 0;
  // The attribute's value as JSON-ready data, or nullopt when it is absent.
  virtual std::optional<Json> attribute_value(std::size_t index, KeyStyle style) const = 0;

  // The type map and the key map, in declaration order.
  std::vector<std::pair<std::string, std::string>> swagger_types() const;
  std::vector<std::pair<std::string, std::string>> attribute_map() const;

  // Map keyed by attribute names; nested models become maps. Absent attributes show as null.
  Json to_dict() const;
  std::string to_str() const;
  // Map keyed by JSON keys, absent attributes left out: the request form.
  Json to_json_body() const;

  bool operator==(const Model& other) const;
  bool operator!=(const Model& other) const { return !(*this == other); }
};

// Checks one attribute against its declaration; throws ValidationError with the attribute's name.
void check_attribute(const AttributeInfo& info, bool present, std::size_t length);

// ---- codecs: one per C++ value type, doing the type text's conversion rules ----------------

template <class T, class = void>
struct Codec;

template <>
struct Codec<std::string> {
  static Json to_json(const std::string& v, KeyStyle) { return v; }
  static std::string from_json(const Json& j, const DecodeContext&, std::string_view type);
};
template <>
struct Codec<std::int64_t> {
  static Json to_json(std::int64_t v, KeyStyle) { return v; }
  static std::int64_t from_json(const Json& j, const DecodeContext&, std::string_view type);
};
template <>
struct Codec<double> {
  static Json to_json(double v, KeyStyle) { return v; }
  static double from_json(const Json& j, const DecodeContext&, std::string_view type);
};
template <>
struct Codec<bool> {
  static Json to_json(bool v, KeyStyle) { return v; }
  static bool from_json(const Json& j, const DecodeContext&, std::string_view type);
};
template <>
struct Codec<Json> {  // "object": any JSON value, unchanged
  static Json to_json(const Json& v, KeyStyle) { return v; }
  static Json from_json(const Json& j, const DecodeContext&, std::string_view) { return j; }
};
template <>
struct Codec<Date> {
  static Json to_json(const Date& v, KeyStyle) { return v.isoformat(); }
  static Date from_json(const Json& j, const DecodeContext& ctx, std::string_view type);
};
template <>
struct Codec<DateTime> {
  static Json to_json(const DateTime& v, KeyStyle) { return v.isoformat(); }
  static DateTime from_json(const Json& j, const DecodeContext& ctx, std::string_view type);
};

// The element type inside "list[T]" or the value type inside "dict(K, V)".
std::string_view inner_type(std::string_view type);

template <class T>
struct Codec<std::vector<T>> {
  static Json to_json(const std::vector<T>& v, KeyStyle style) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(Codec<T>::to_json(e, style));
    return out;
  }
  static std::vector<T> from_json(const Json& j, const DecodeContext& ctx, std::string_view type) {
    if (!j.is_array()) throw ApiException(0, "Failed to parse `" + utils::dump_json(j, utils::JsonLayout::tight()) + "` as " + std::string(type));
    std::vector<T> out;
    for (const auto& e : j) out.push_back(Codec<T>::from_json(e, ctx, inner_type(type)));
    return out;
  }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static Json to_json(const std::map<std::string, T>& v, KeyStyle style) {
    Json out = Json::object();
    for (const auto& [k, e] : v) out[k] = Codec<T>::to_json(e, style);
    return out;
  }
  static std::map<std::string, T> from_json(const Json& j, const DecodeContext& ctx,
                                            std::string_view type) {
    if (!j.is_object()) throw ApiException(0, "Failed to parse `" + utils::dump_json(j, utils::JsonLayout::tight()) + "` as " + std::string(type));
    std::map<std::string, T> out;
    for (const auto& [k, e] : j.items()) out.emplace(k, Codec<T>::from_json(e, ctx, inner_type(type)));
    return out;
  }
};

// Nested models.
template <class M>
struct Codec<M, std::enable_if_t<std::is_base_of_v<Model, M>>> {
  static Json to_json(const M& v, KeyStyle style) {
    return style == KeyStyle::JsonKey ? v.to_json_body() : v.to_dict();
  }
  static M from_json(const Json& j, const DecodeContext& ctx, std::string_view) {
    return M::from_json(j, ctx);
  }
};

// ---- attribute tables --------------------------------------------------------------------

template <class M>
struct Field {
  AttributeInfo info;
  std::function<std::optional<Json>(const M&, KeyStyle)> get;
  std::function<void(M&, const Json&, const DecodeContext&)> set;
  std::function<bool(const M&)> present;
  std::function<std::size_t(const M&)> length;  // for length limits on text attributes
};

template <class M>
using Fields = std::vector<Field<M>>;

template <class M, class T>
Field<M> field(std::string name, std::string json_key, std::string type, bool required,
               std::optional<T> M::*member, std::optional<std::size_t> max_length = std::nullopt) {
  Field<M> f;
  f.info = AttributeInfo{std::move(name), std::move(json_key), type, required, max_length};
  f.get = [member](const M& m, KeyStyle style) -> std::optional<Json> {
    const auto& v = m.*member;
    if (!v) return std::nullopt;
    return Codec<T>::to_json(*v, style);
  };
  f.set = [member, type](M& m, const Json& j, const DecodeContext& ctx) {
    m.*member = Codec<T>::from_json(j, ctx, type);
  };
  f.present = [member](const M& m) { return (m.*member).has_value(); };
  f.length = [member](const M& m) -> std::size_t {
    if constexpr (std::is_same_v<T, std::string>) return (m.*member) ? (m.*member)->size() : 0;
    else return 0;
  };
  return f;
}

// Tag for the decoding constructor: values are filled in and validated afterwards.
struct Unvalidated {};

template <class M>
class ModelBase : public Model {
 public:
  std::string_view model_name() const override { return M::kModelName; }

  const std::vector<AttributeInfo>& attributes() const override { return infos(); }

  std::optional<Json> attribute_value(std::size_t index, KeyStyle style) const override {
    return M::fields().at(index).get(static_cast<const M&>(*this), style);
  }

  // Decodes a JSON object by the key map: unknown keys are ignored, missing keys stay absent.
  static M from_json(const Json& j, const DecodeContext& ctx) {
    M m = make_empty();
    if (j.is_object()) {
      for (const auto& f : M::fields()) {
        auto it = j.find(f.info.json_key);
        if (it != j.end() && !it->is_null()) f.set(m, *it, ctx);
      }
    }
    if (ctx.policy->required_attribute_validation) m.validate();
    return m;
  }

  // Applies every declared rule; decoding calls it, setters apply the rule of their attribute.
  void validate() const {
    for (const auto& f : M::fields())
      check_attribute(f.info, f.present(static_cast<const M&>(*this)),
                      f.length(static_cast<const M&>(*this)));
  }

 protected:
  // Setters of validated packages go through this: the attribute's rules, then the assignment.
  template <class T>
  void assign(std::size_t index, std::optional<T> M::*member, std::optional<T> value) {
    const auto& info = M::fields().at(index).info;
    std::size_t length = 0;
    if constexpr (std::is_same_v<T, std::string>) length = value ? value->size() : 0;
    check_attribute(info, value.has_value(), length);
    static_cast<M&>(*this).*member = std::move(value);
  }

 private:
  static M make_empty() {
    if constexpr (std::is_constructible_v<M, Unvalidated>) return M{Unvalidated{}};
    else return M{};
  }

  static const std::vector<AttributeInfo>& infos() {
    static const std::vector<AttributeInfo> list = [] {
      std::vector<AttributeInfo> out;
      for (const auto& f : M::fields()) out.push_back(f.info);
      return out;
    }();
    return list;
  }
};

}  // namespace vela::rest
