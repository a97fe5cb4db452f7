/*
 * Renders log entries as single JSON lines and hands them to a Writer. JsonQuote escapes text byte
 * by byte, checking each non-ASCII sequence with utf8SequenceLength; FormatEntry puts level,
 * message and EntryTime's local time into fixed key order. Logger::Log filters by threshold and
 * formats and writes under its mutex, so lines from concurrent callers never interleave. NewLogger
 * chooses the file location and wraps it in a RotatingFileWriter.
 */
#include "logging/logger.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <filesystem>

#include "logging/rotating_writer.hpp"

namespace gleanix::logging {

namespace {

const char* levelName(Level level) {
  switch (level) {
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Error: return "error";
  }
  // Reached only for a value outside the three enumerators.
  return "unknown";
}

// Length of the valid UTF-8 sequence starting at text[i], or 0 when it is not valid.
size_t utf8SequenceLength(std::string_view text, size_t i, uint32_t& codepoint) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  size_t length = 0;
  uint32_t min = 0;
  // C0 and C1 leads are excluded because they could only encode overlong forms of ASCII.
  if (lead >= 0xC2 && lead <= 0xDF) { length = 2; codepoint = lead & 0x1F; min = 0x80; }
  else if (lead >= 0xE0 && lead <= 0xEF) { length = 3; codepoint = lead & 0x0F; min = 0x800; }
  else if (lead >= 0xF0 && lead <= 0xF4) { length = 4; codepoint = lead & 0x07; min = 0x10000; }
  else return 0;
  if (i + length > text.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    codepoint = (codepoint << 6) | (byte(i + k) & 0x3F);
  }
  // The minimum rejects overlong forms such as E0 80 80 (code point 0); surrogates and values past
  // U+10FFFF are rejected too.
  if (codepoint < min || codepoint > 0x10FFFF || (codepoint >= 0xD800 && codepoint <= 0xDFFF)) return 0;
  return length;
}

}  // namespace

std::string JsonQuote(std::string_view text) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': case '>': case '&':  // safe to embed in HTML
          out += "\\u00"; out.push_back(hex[c >> 4]); out.push_back(hex[c & 0xF]); break;
        default:
          if (c < 0x20) {
            out += "\\u00"; out.push_back(hex[c >> 4]); out.push_back(hex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    uint32_t codepoint = 0;
    const size_t length = utf8SequenceLength(text, i, codepoint);
    // Advances one byte only, so each bad byte becomes its own U+FFFD: a three-byte sequence cut
    // after its second byte yields two.
    if (length == 0) {
      out += "\\ufffd";
      ++i;
    } else if (codepoint == 0x2028 || codepoint == 0x2029) {
      // Line and paragraph separators break JavaScript string literals.
      out += codepoint == 0x2028 ? "\\u2028" : "\\u2029";
      i += length;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  out.push_back('"');
  return out;
}

std::string FormatEntry(Level level, std::string_view message, std::string_view time) {
  std::string line = "{\"level\":\"";
  line += levelName(level);
  line += "\",\"msg\":";
  line += JsonQuote(message);
  line += ",\"time\":";
  line += JsonQuote(time);
  line += "}\n";
  return line;
}

std::string EntryTime() {
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char zone[64] = "";
  std::strftime(zone, sizeof zone, "%Z", &local);
  char out[128];
  // Two-digit year from years since 1900: 2024 is tm_year 124, printed "24"; the month index is
  // reduced modulo 12 before use.
  std::snprintf(out, sizeof out, "%02d %s %02d %02d:%02d %s", local.tm_mday, months[local.tm_mon % 12],
                local.tm_year % 100, local.tm_hour, local.tm_min, zone);
  return out;
}

Logger::Logger(std::shared_ptr<Writer> writer, Level threshold)
    : writer_(std::move(writer)), threshold_(threshold) {}

void Logger::Log(Level level, std::string_view message) {
  if (!enabled(level)) return;
  std::lock_guard lock(mutex_);
  // The time is taken inside the lock, so entries reach the writer in time order.
  writer_->Write(FormatEntry(level, message, EntryTime()));
}

std::shared_ptr<Logger> NewLogger(const std::string& fileName, const std::string& logDirectory) {
  std::filesystem::path location = std::filesystem::path(logDirectory) / fileName;
  struct stat st {};
  // Only a missing folder falls back to the working directory; a folder that exists but cannot be
  // read keeps the folder path.
  if (::stat(logDirectory.c_str(), &st) != 0 && errno == ENOENT) location = fileName;
  return std::make_shared<Logger>(std::make_shared<RotatingFileWriter>(location), Level::Debug);
}

}  // namespace gleanix::logging
