#pragma once
// Bucket reports (encryption rules, lifecycle rules) as a generic map: S3 answers in XML, the
// commands print plain nested maps and lists such as {'Rules': [{'ID': 'expire', 'Status': 'Enabled'}]}.
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace pugi {
class xml_document;
class xml_node;
}

namespace vela::storage::s3 {

struct Value;
using List = std::vector<Value>;
using Map = std::vector<std::pair<std::string, Value>>;  // keeps the order of the answer

struct Value {
  std::variant<std::string, long long, bool, List, Map> data;
};

// Deepest element nesting read from an answer. S3 documents nest a handful of levels; a deeper
// answer is refused as invalid instead of being walked (or rendered) recursively.
constexpr int kMaxAnswerDepth = 512;

// Parses an answer of the service; false when it is not XML or nests deeper than kMaxAnswerDepth.
bool load_answer(pugi::xml_document& doc, const std::string& body);

// Renders as a literal: strings in single quotes, True/False, [a, b], {'k': v}.
std::string render(const Value& value);

// Reading (and later rendering and freeing) a document is recursive: the same limit keeps a
// document handed in without load_answer from exhausting the stack.
inline constexpr int MAX_DOCUMENT_DEPTH = kMaxAnswerDepth;

// An answer that cannot be read.
class DocumentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The members of an answer element as a map: repeated elements (Rule, Transition, ...) become a
// list under their plural name ("Rules"), counts become numbers, switches become True/False.
// Throws DocumentError for elements nested deeper than MAX_DOCUMENT_DEPTH.
Map xml_members(const pugi::xml_node& element);

}  // namespace vela::storage::s3
