// Feeds arbitrary bytes to the reader of S3's XML answers (bucket encryption and lifecycle
// reports): a map or an error, never a crash, whatever the document's size or depth.
#include <pugixml.hpp>

#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "storage/s3/document.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Like the encryption report, read whatever part of the document parsed.
  pugi::xml_document doc;
  doc.load_buffer(data, size);
  try {
    // The two documents the commands read, then whatever the root happens to be.
    for (const char* root : {"ServerSideEncryptionConfiguration", "LifecycleConfiguration"})
      (void)vela::storage::s3::render(vela::storage::s3::Value{vela::storage::s3::xml_members(doc.child(root))});
    (void)vela::storage::s3::render(vela::storage::s3::Value{vela::storage::s3::xml_members(doc.document_element())});
  } catch (const std::runtime_error&) {
    // a refused document is a clean outcome
  }
  return 0;
}
