// What an ADLS upload sends for a local file: gzip files decompressed, text as UTF-8 with "\n".
#include <gtest/gtest.h>

#include "storage/azure_blob/content_reader.hpp"
#include "storage/upload_targets.hpp"
#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"

namespace {

using vela::storage::azure_blob::open_content;

// Reads the whole content in odd-sized pieces, so that pieces split line ends and characters.
std::string read_all(const std::filesystem::path& file, std::size_t piece = 7) {
  auto reader = open_content(file);
  std::string out, buffer(piece, '\0');
  while (std::size_t n = reader->read(buffer.data(), buffer.size())) out.append(buffer.data(), n);
  return out;
}

struct TextCase {
  const char* name;
  std::string input;
  std::string expected;
};

TEST(AdlsContent, TextIsSentWithLineFeedsOnly) {
  // Large inputs cross the reader's internal 256 KiB boundary with a "\r" and a split character.
  std::string big_in(256 * 1024 - 1, 'a'), big_out = big_in;
  big_in += "\r\n\xC3\xA9\r";
  big_out += "\n\xC3\xA9\n";
  const TextCase cases[] = {
      {"crlf.txt", "a\r\nb\r\n", "a\nb\n"},
      {"cr.log", "a\rb\r", "a\nb\n"},
      {"mixed", "a\r\r\nb\n\rc", "a\n\nb\n\nc"},
      {"utf8.txt", "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80\r\n", "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80\n"},
      {"bom.txt", "\xEF\xBB\xBFx\r\n", "\xEF\xBB\xBFx\n"},
      {"empty.txt", "", ""},
      {"big.txt", big_in, big_out},
  };
  testkit::TempDir dir("adls-text");
  for (const auto& c : cases) {
    const auto file = dir.write(c.name, c.input);
    for (std::size_t piece : {1u, 7u, 4096u})
      EXPECT_EQ(read_all(file, piece), c.expected) << c.name << " in pieces of " << piece;
  }
}

TEST(AdlsContent, TextThatIsNotUtf8IsRefusedWithItsOffset) {
  const std::pair<const char*, std::string> cases[] = {
      {"latin1.txt", "caf\xE9 au lait"},          // ISO-8859-1 byte
      {"overlong.txt", "ab\xC0\x80"},             // overlong NUL
      {"surrogate.txt", "ab\xED\xA0\x80"},        // UTF-16 surrogate
      {"too-high.txt", "ab\xF4\x90\x80\x80"},     // above U+10FFFF
      {"stray.txt", "ab\x80"},                    // continuation without a lead byte
      {"cut.txt", "ab\xE2\x82"},                  // sequence cut by the end of the file
  };
  testkit::TempDir dir("adls-bad-text");
  for (const auto& [name, input] : cases) {
    const auto file = dir.write(name, input);
    try {
      vela::storage::azure_blob::check_utf8_text(file);
      ADD_FAILURE() << name << " was accepted";
    } catch (const vela::storage::StorageError& e) {
      const std::string offset = std::string(name) == "latin1.txt" ? "offset 3" : "offset 2";
      EXPECT_NE(std::string(e.what()).find("not UTF-8 text"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(offset), std::string::npos) << name << ": " << e.what();
    }
    EXPECT_THROW(read_all(file), vela::storage::StorageError) << name;
  }
}

TEST(AdlsContent, GzipFilesAreSentDecompressed) {
  testkit::TempDir dir("adls-gz");
  const std::string text = "line one\r\nbinary \xFF\xFE stays as it is\n";
  // Made by the gzip program; two members concatenated read as one stream, as gzip -d does.
  dir.write("part1", text);
  dir.write("part2", "second member\n");
  ASSERT_EQ(testkit::run({"/bin/gzip", "-k", (dir / "part1").string(), (dir / "part2").string()}).exit_code, 0);
  const std::string both = testkit::read_file(dir / "part1.gz") + testkit::read_file(dir / "part2.gz");
  dir.write("both.gz", both);
  // Zero padding after the last member is tolerated like gzip does.
  dir.write("padded.gz", both + std::string(16, '\0'));

  EXPECT_EQ(read_all(dir / "part1.gz"), text);
  EXPECT_EQ(read_all(dir / "both.gz", 4096), text + "second member\n");
  EXPECT_EQ(read_all(dir / "padded.gz", 3), text + "second member\n");
  EXPECT_EQ(read_all(dir.write("empty.gz", "")), "");
}

TEST(AdlsContent, DamagedGzipIsAnErrorNotShortContent) {
  testkit::TempDir dir("adls-bad-gz");
  dir.write("data", std::string(100000, 'x') + "tail");
  ASSERT_EQ(testkit::run({"/bin/gzip", "-k", (dir / "data").string()}).exit_code, 0);
  const std::string gz = testkit::read_file(dir / "data.gz");
  std::string wrong_crc = gz;
  wrong_crc[wrong_crc.size() - 6] ^= 0x01;
  const std::pair<const char*, std::string> cases[] = {
      {"plain.gz", "this is not compressed"},
      {"truncated.gz", gz.substr(0, gz.size() / 2)},
      {"no-trailer.tgz", gz.substr(0, gz.size() - 4)},
      {"crc.gz", wrong_crc},
      {"garbage-after.gz", gz + "junk"},
  };
  for (const auto& [name, content] : cases) {
    const auto file = dir.write(name, content);
    try {
      read_all(file, 4096);
      ADD_FAILURE() << name << " was read without an error";
    } catch (const vela::storage::StorageError& e) {
      EXPECT_NE(std::string(e.what()).find("as gzip"), std::string::npos) << e.what();
    }
  }
}

}  // namespace
