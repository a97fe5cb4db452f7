/*
 * Converts S3 XML answers into the generic Value tree and renders that tree as literal text.
 * load_answer parses a body and refuses nesting beyond kMaxAnswerDepth with an iterative walk.
 * xml_members then recurses through element and leaf, turning known repeated elements into lists,
 * known counts into numbers and known switches into booleans. render turns the tree into text
 * through render_into and quote. Any element not recognised by name stays a string.
 */
#include "storage/s3/document.hpp"

#include <pugixml.hpp>

#include <cstdio>
#include <optional>
#include <set>
#include <string_view>

namespace vela::storage::s3 {

namespace {

// Elements that S3 documents as lists, with the member name the list is shown under.
std::optional<std::string> list_name(std::string_view parent, std::string_view child) {
  if (child == "Rule") return "Rules";
  if (child == "Transition") return "Transitions";
  if (child == "NoncurrentVersionTransition") return "NoncurrentVersionTransitions";
  // "Tag" becomes a list only under "And"; elsewhere it stays an ordinary member.
  if (child == "Tag" && parent == "And") return "Tags";
  return std::nullopt;
}

bool is_count(std::string_view name) {
  static const std::set<std::string_view> kCounts = {
      "Days", "NoncurrentDays", "NewerNoncurrentVersions", "DaysAfterInitiation",
      "ObjectSizeGreaterThan", "ObjectSizeLessThan"};
  return kCounts.count(name) > 0;
}

bool is_switch(std::string_view name) {
  return name == "BucketKeyEnabled" || name == "ExpiredObjectDeleteMarker";
}

bool has_element_children(const pugi::xml_node& node) {
  for (auto child : node.children())
    if (child.type() == pugi::node_element) return true;
  return false;
}

Value leaf(const pugi::xml_node& node) {
  const std::string name = node.name();
  const std::string text = node.text().get();
  // Only the exact text "true" gives True, so "TRUE" or "1" render as False.
  if (is_switch(name)) return Value{text == "true"};
  // Only plain digit strings shorter than 19 characters become numbers. Eighteen digits stay below
  // the long long maximum, so stoll cannot overflow, and "007" gives 7. "-1", "1.5" and "" stay
  // strings.
  if (is_count(name) && !text.empty() && text.find_first_not_of("0123456789") == std::string::npos &&
      text.size() < 19)
    return Value{std::stoll(text)};
  return Value{text};
}

Value element(const pugi::xml_node& node) {
  // An element without element children is a leaf even when it has attributes; attributes are
  // never read.
  if (!has_element_children(node)) return leaf(node);
  return Value{xml_members(node)};
}

void quote(std::string& out, const std::string& text) {
  // Double quotes are chosen only when the text holds a single quote and no double quote, so it's
  // renders as "it's". Otherwise single quotes are used and an embedded single quote is escaped.
  const bool double_quotes = text.find('\'') != std::string::npos && text.find('"') == std::string::npos;
  const char q = double_quotes ? '"' : '\'';
  out.push_back(q);
  for (unsigned char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c == static_cast<unsigned char>(q)) {
          out.push_back('\\');
          out.push_back(static_cast<char>(c));
        } else if (c < 0x20 || c == 0x7f) {
          char escape[5];
          std::snprintf(escape, sizeof escape, "\\x%02x", c);
          out += escape;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back(q);
}

void render_into(std::string& out, const Value& value) {
  if (auto text = std::get_if<std::string>(&value.data)) {
    quote(out, *text);
  } else if (auto number = std::get_if<long long>(&value.data)) {
    out += std::to_string(*number);
  } else if (auto flag = std::get_if<bool>(&value.data)) {
    out += *flag ? "True" : "False";
  } else if (auto list = std::get_if<List>(&value.data)) {
    out.push_back('[');
    for (size_t i = 0; i < list->size(); ++i) {
      if (i) out += ", ";
      render_into(out, (*list)[i]);
    }
    out.push_back(']');
  } else if (auto map = std::get_if<Map>(&value.data)) {
    // Members are written in the stored vector order, which is the order of the answer, and
    // duplicate keys are written as they come.
    out.push_back('{');
    for (size_t i = 0; i < map->size(); ++i) {
      if (i) out += ", ";
      quote(out, (*map)[i].first);
      out += ": ";
      render_into(out, (*map)[i].second);
    }
    out.push_back('}');
  }
}

// Walks the tree without recursion: the depth is what is being checked.
bool within_depth(const pugi::xml_node& root, int limit) {
  int depth = 0;
  pugi::xml_node node = root.first_child();
  while (node) {
    // Top-level elements count as level 1, so an element fails once its level exceeds limit. Text
    // and other non-element nodes are not checked and may sit one level deeper.
    if (node.type() == pugi::node_element && depth + 1 > limit) return false;
    if (node.first_child()) {
      node = node.first_child();
      ++depth;
      continue;
    }
    // Climbing back up decrements depth once per level; reaching root means the whole tree has
    // been visited.
    while (node && !node.next_sibling()) {
      node = node.parent();
      --depth;
      if (node == root) return true;
    }
    if (node) node = node.next_sibling();
  }
  return true;
}

}  // namespace

bool load_answer(pugi::xml_document& doc, const std::string& body) {
  // An empty body is refused without being parsed.
  if (body.empty() || !doc.load_buffer(body.data(), body.size())) return false;
  return within_depth(doc, kMaxAnswerDepth);
}

std::string render(const Value& value) {
  std::string out;
  render_into(out, value);
  return out;
}

Map xml_members(const pugi::xml_node& node) {
  Map members;
  for (auto child : node.children()) {
    // Text, comment and other non-element children are skipped.
    if (child.type() != pugi::node_element) continue;
    // The first element of a list kind creates the plural member at that position, and later ones
    // append to it, even with other members in between: Rule, Status, Rule gives [('Rules', [r1,
    // r2]), ('Status', ...)].
    if (auto plural = list_name(node.name(), child.name())) {
      auto found = members.begin();
      while (found != members.end() && found->first != *plural) ++found;
      if (found == members.end()) {
        members.emplace_back(*plural, Value{List{}});
        // end() - 1 is taken after emplace_back, so it stays valid even if the vector reallocated.
        found = members.end() - 1;
      }
      std::get<List>(found->second.data).push_back(element(child));
    } else {
      // Other repeated names become duplicate keys, since Map is a vector kept in answer order.
      members.emplace_back(child.name(), element(child));
    }
  }
  return members;
}

}  // namespace vela::storage::s3
