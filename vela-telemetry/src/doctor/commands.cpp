#include "doctor/commands.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

#include "utils/exit_request.hpp"
#include "utils/logging.hpp"
#include "utils/process_env.hpp"
#include "utils/program_runner.hpp"
#include "utils/replacement_file.hpp"
#include "utils/text_format.hpp"
#include "utils/utf8.hpp"
#include "utils/yaml_json.hpp"

namespace vela::doctor {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

const utils::Logger logger("doctor.commands");

// The page's stylesheet and scripts, pinned to one release each with its published integrity hash.
struct PageAsset {
  const char* url;
  const char* integrity;
};
constexpr PageAsset kBootstrapCss{"https://cdn.jsdelivr.net/npm/bootstrap@4.5.3/dist/css/bootstrap.min.css",
                                  "sha384-TX8t27EcRE3e/ihU7zmQxVncDAy5uIKz4rEkgIXeMed4M0jlfIDPvg6uqKI2xXr2"};
constexpr PageAsset kJquerySlim{"https://code.jquery.com/jquery-3.5.1.slim.min.js",
                                "sha384-DfXdz2htPH0lsSSs5nCTpuj/zy4C+OGpamoFVy38MVBnE+IbbVYUew+OrCXaRkfj"};
constexpr PageAsset kBootstrapBundle{"https://cdn.jsdelivr.net/npm/bootstrap@4.5.3/dist/js/bootstrap.bundle.min.js",
                                     "sha384-ho+j7jyWK8fNQe+A12Hb8AhRq26LrZ/JpcUGGOn+Y7RsweNrtN/tE3MoK7ZeZDyx"};
constexpr PageAsset kPopper{"https://cdn.jsdelivr.net/npm/popper.js@1.16.1/dist/umd/popper.min.js",
                            "sha384-9/reFTGAW83EW2RDu2S0VKaIzap3H66lZH81PoYlFhbGU+6BZp6G7niu735Sk7lN"};
constexpr PageAsset kBootstrapJs{"https://cdn.jsdelivr.net/npm/bootstrap@4.5.3/dist/js/bootstrap.min.js",
                                 "sha384-w1Q4orYjBQndcko6MimVbzY0tgp4pWB4lZ7lr30WKz0vr/aWKhXdBNmNb5D92v7s"};
// The loader follows its project's main line, so it has no fixed hash.
constexpr const char* kPrettifyLoader = "https://cdn.jsdelivr.net/gh/google/code-prettify@master/loader/run_prettify.js";

constexpr std::size_t kChunkBytes = 64 * 1024;

std::string script(const PageAsset& asset) {
  return std::string("<script src=\"") + asset.url + "\" integrity=\"" + asset.integrity +
         "\" crossorigin=\"anonymous\"></script>";
}

// Bytes that go into the page as they are: ASCII other than the markup characters.
constexpr std::array<bool, 256> kPlainByte = [] {
  std::array<bool, 256> plain{};
  for (int c = 0; c < 0x80; ++c) plain[static_cast<std::size_t>(c)] = std::string_view("&<>\"'").find(static_cast<char>(c)) == std::string_view::npos;
  return plain;
}();

// Text from a command or a file as it goes into the page: colour codes gone, then broken UTF-8
// replaced and markup escaped in one pass (outputs run to gigabytes; plain runs are copied whole).
std::string page_text(std::string_view raw) {
  const std::string colourless = utils::remove_colors(raw);
  const std::string_view text = colourless;
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (std::size_t i = 0; i < text.size();) {
    std::size_t run = i;
    while (run < text.size() && kPlainByte[static_cast<unsigned char>(text[run])]) ++run;
    out.append(text.data() + i, run - i);
    i = run;
    if (i == text.size()) break;
    switch (text[i]) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#x27;"; break;
      default:  // a valid sequence goes back as its own bytes, a broken one as U+FFFD
        utils::append_utf8(out, utils::next_code_point(text, i));
        continue;
    }
    ++i;
  }
  return out;
}

std::string page_head(const std::string& title) {
  const std::string t = page_text(title);
  return std::string(
             "<!doctype html>\n"
             "<html lang=\"en\">\n"
             "  <head>\n"
             "    <!-- Required meta tags -->\n"
             "    <meta charset=\"utf-8\">\n"
             "    <meta name=\"viewport\" content=\"width=device-width, initial-scale=1, shrink-to-fit=no\">\n"
             "\n"
             "    <!-- Bootstrap CSS -->\n"
             "    <link rel=\"stylesheet\" href=\"") +
         kBootstrapCss.url + "\" integrity=\"" + kBootstrapCss.integrity +
         "\" crossorigin=\"anonymous\">\n"
         "\n"
         "    <title>" +
         t +
         "</title>\n"
         "  </head>\n"
         "  <body>\n"
         "    <h1>" +
         t +
         "</h1>\n"
         "\n"
         "    <!-- Optional JavaScript; choose one of the two! -->\n"
         "\n"
         "    <!-- Option 1: jQuery and Bootstrap Bundle (includes Popper) -->\n"
         "    " +
         script(kJquerySlim) + "\n    " + script(kBootstrapBundle) +
         "\n"
         "\n"
         "    <!-- Option 2: jQuery, Popper.js, and Bootstrap JS\n"
         "    " +
         script(kJquerySlim) + "\n    " + script(kPopper) + "\n    " + script(kBootstrapJs) +
         "\n"
         "    -->\n"
         "    <script src=\"" +
         kPrettifyLoader + "\"></script>\n";
}

constexpr std::string_view kPageEnd = "  </body>\n</html>\n";

// Streams a command's output file into the page without holding it whole. A colour code or a
// UTF-8 sequence cut by a chunk boundary is kept back for the next chunk.
class OutputFilter {
 public:
  std::string feed(std::string_view chunk) {
    pending_.append(chunk);
    std::size_t cut = pending_.size() - utils::incomplete_utf8_tail(pending_);
    // Only a code starting in the last few bytes can be unfinished; the last ESC there decides.
    const std::size_t tail_start = pending_.size() - std::min(pending_.size(), kLongestColour - 1);
    for (std::size_t escape = pending_.size(); escape-- > tail_start;) {
      if (pending_[escape] != '\033') continue;
      if (unfinished_colour(escape)) cut = std::min(cut, escape);
      break;
    }
    std::string out = page_text(std::string_view(pending_).substr(0, cut));
    pending_.erase(0, cut);
    return out;
  }
  std::string finish() { return page_text(std::exchange(pending_, {})); }

 private:
  static constexpr std::size_t kLongestColour = 5;
  bool unfinished_colour(std::size_t escape) const {
    const std::string_view tail = std::string_view(pending_).substr(escape);
    for (const char* code : {utils::COLOR_HEADER, utils::COLOR_SUCCESS, utils::COLOR_WARNING, utils::COLOR_FAIL,
                             utils::COLOR_RESET, utils::COLOR_BOLD, utils::COLOR_UNDERLINE}) {
      const std::string_view c(code);
      if (tail.size() < c.size() && c.substr(0, tail.size()) == tail) return true;
    }
    return false;
  }
  std::string pending_;
};

void append_output(utils::ReplacementFile& page, const fs::path& output) {
  std::ifstream in(output, std::ios::binary);
  OutputFilter filter;
  std::vector<char> buffer(kChunkBytes);
  while (in && (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0)) {
    page.write(filter.feed(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount()))));
  }
  page.write(filter.finish());
}

void append_entry(utils::ReplacementFile& page, const ReportCommand& entry) {
  page.write("    <p>Command:</p>\n    <pre class=\"prettyprint lang-bsh\">" + page_text(entry.command) +
             "</pre>\n    <p>Output:</p>\n    <pre class=\"prettyprint lang-bsh\">\n");
  append_output(page, entry.output);
  page.write("\n    </pre>\n");
}

[[noreturn]] void bad_config(const fs::path& path, const std::string& what) {
  throw std::runtime_error("Invalid command report configuration " + path.string() + ": " + what);
}

std::string text_member(const fs::path& path, const Json& object, const char* key, const std::string& where) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
    bad_config(path, where + " needs a non-empty text \"" + key + "\"");
  }
  return it->get<std::string>();
}

// Names the shell runs itself, whatever the search path holds: builtins and reserved words
// of the common system shells (a node's /bin/sh may be either kind).
bool shell_runs_itself(std::string_view word) {
  static constexpr std::string_view kNames[] = {
      ".",        ":",        "alias",    "bg",       "bind",     "break",    "builtin",  "caller",   "case",
      "cd",       "chdir",    "command",  "compgen",  "complete", "compopt",  "continue", "coproc",   "declare",
      "dirs",     "disown",   "do",       "done",     "echo",     "elif",     "else",     "enable",   "esac",
      "eval",     "exec",     "exit",     "export",   "false",    "fc",       "fg",       "fi",       "for",
      "function", "getopts",  "hash",     "help",     "history",  "if",       "in",       "jobs",     "kill",
      "let",      "local",    "logout",   "mapfile",  "popd",     "printf",   "pushd",    "pwd",      "read",
      "readarray", "readonly", "return",   "select",   "set",      "setvar",   "shift",    "shopt",    "source",
      "suspend",  "test",     "then",     "time",     "times",    "trap",     "true",     "type",     "typeset",
      "ulimit",   "umask",    "unalias",  "unset",    "until",    "wait",     "while"};
  return std::find(std::begin(kNames), std::end(kNames), word) != std::end(kNames);
}

bool plain_word_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-_./:,+%@=").find(c) != std::string_view::npos;
}

// Runs one configured command with its standard output in its file: directly when the line is a
// plain program call, else (or when that program cannot be started, so that the shell reports
// it in its own words and with its own status) through the shell.
utils::ProgramResult run_report_command(const ReportCommand& entry) {
  utils::ProgramRun run;
  run.standard_error_attached = true;  // the command's errors are the user's to see, unbuffered
  std::fflush(stderr);
  if (auto words = plain_program_call(entry.command)) {
    run.argv = std::move(*words);
    // The shell exports the working folder as PWD to what it runs; so does this.
    std::error_code ec;
    const fs::path here = fs::current_path(ec);
    if (!ec) {
      std::vector<std::string> environment = utils::process_env::entries();
      std::erase_if(environment, [](const std::string& e) { return e.rfind("PWD=", 0) == 0; });
      environment.push_back("PWD=" + here.string());
      run.environment = std::move(environment);
    }
    utils::ProgramResult direct = utils::run_program_to_file(run, entry.output);
    if (direct.started) return direct;
    run.environment.reset();
  }
  run.argv = {"/bin/sh", "-c", entry.command};
  return utils::run_program_to_file(run, entry.output);
}

}  // namespace

std::optional<std::vector<std::string>> plain_program_call(std::string_view line) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ' || line[i] == '\t') {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') {
      if (!plain_word_character(line[i])) return std::nullopt;
      ++i;
    }
    words.emplace_back(line.substr(start, i - start));
  }
  if (words.empty() || words.front().find('=') != std::string::npos || shell_runs_itself(words.front()))
    return std::nullopt;
  return words;
}

CommandReportConfig load_command_report_config(const fs::path& path) {
  const Json root = utils::load_yaml_file_as_json(path);
  if (!root.is_object()) bad_config(path, "the document is not a mapping");
  const auto commands = root.find("commands");
  if (commands == root.end() || !commands->is_array()) bad_config(path, "\"commands\" is not a list");
  CommandReportConfig config;
  for (std::size_t i = 0; i < commands->size(); ++i) {
    const Json& item = (*commands)[i];
    const std::string where = "commands entry " + std::to_string(i + 1);
    if (!item.is_object()) bad_config(path, where + " is not a mapping");
    ReportCommand entry;
    entry.command = text_member(path, item, "command", where);
    entry.output = text_member(path, item, "output", where);
    if (const auto report = item.find("report"); report != item.end()) {
      if (!report->is_boolean()) bad_config(path, where + ": \"report\" is not true or false");
      entry.report = report->get<bool>();
    }
    std::error_code ec;
    const fs::path folder = entry.output.has_parent_path() ? entry.output.parent_path() : ".";
    if (!fs::is_directory(folder, ec)) bad_config(path, where + ": no folder " + folder.string() + " for the output");
    config.commands.push_back(std::move(entry));
  }
  if (const auto report = root.find("report"); report != root.end() && !report->is_null()) {
    if (!report->is_object()) bad_config(path, "\"report\" is not a mapping");
    if (report->contains("location")) config.report_location = text_member(path, *report, "location", "\"report\"");
    if (report->contains("title")) config.report_title = text_member(path, *report, "title", "\"report\"");
  }
  return config;
}

void commands_create(const CommandsCreateOptions& options) {
  const CommandReportConfig config = load_command_report_config(options.config);

  // The page is opened before any command runs, so a place it cannot be written stops the run
  // before it starts; it replaces the old page only once it is whole.
  std::optional<utils::ReplacementFile> page;
  if (config.report_location && config.report_title) {
    page = utils::ReplacementFile::create(*config.report_location);
    page->write(page_head(*config.report_title));
  }

  bool kept_any = false;
  bool all_written = true;
  for (const ReportCommand& entry : config.commands) {
    logger.debug("Running command: " + entry.command + " > " + entry.output.string());
    const utils::ProgramResult result = run_report_command(entry);
    if (!result.started) {
      logger.error("Cannot run command: " + entry.command + " (" + result.start_error + ")");
      all_written = false;
      continue;
    }
    if (entry.report && page) {
      append_entry(*page, entry);
      kept_any = true;
    }
  }

  if (page) {
    if (kept_any) {
      page->write(kPageEnd);
      page->commit();
    } else {
      page->discard();
    }
  }
  if (!all_written) throw utils::ExitRequest{1};
}

}  // namespace vela::doctor
