// Reading S3's XML answers: how deep a document may nest before it is refused (reading, rendering
// and freeing are recursive; an endless nesting used to exhaust the stack).
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include <string>
#include <vector>

#include "storage/s3/document.hpp"

namespace s3 = vela::storage::s3;

namespace {

// <LifecycleConfiguration><a><a>...x...</a></a></LifecycleConfiguration> with `levels` <a>s.
std::string nested(int levels) {
  std::string xml = "<LifecycleConfiguration>";
  for (int i = 0; i < levels; ++i) xml += "<a>";
  xml += "x";
  for (int i = 0; i < levels; ++i) xml += "</a>";
  return xml + "</LifecycleConfiguration>";
}

TEST(S3Document, NestingUpToTheLimitIsReadDeeperIsRefused) {
  struct Case {
    int levels;
    bool read;
  };
  const std::vector<Case> cases = {
      {1, true}, {s3::MAX_DOCUMENT_DEPTH, true}, {s3::MAX_DOCUMENT_DEPTH + 1, false}, {200000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.levels);
    pugi::xml_document doc;
    const std::string xml = nested(c.levels);
    ASSERT_TRUE(doc.load_buffer(xml.data(), xml.size()));
    if (c.read) {
      std::string expected = "'x'";
      for (int i = 0; i < c.levels; ++i) expected = "{'a': " + expected + "}";
      EXPECT_EQ(s3::render(s3::Value{s3::xml_members(doc.child("LifecycleConfiguration"))}), expected);
    } else {
      try {
        s3::xml_members(doc.child("LifecycleConfiguration"));
        ADD_FAILURE() << "read";
      } catch (const s3::DocumentError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "the answer nests elements deeper than " + std::to_string(s3::MAX_DOCUMENT_DEPTH) + " levels");
      }
    }
  }
}

}  // namespace
