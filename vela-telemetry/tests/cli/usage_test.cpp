// Usage errors, NotRequiredIf pairs, option kinds and the placeholder of commands not in this build.
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "cli/cli.hpp"
#include "cli_fixture.hpp"

namespace vela::cli::e2e {
namespace {

// Parses in-process without running the command: nullopt when the command line is accepted.
std::optional<std::string> parse_error(const std::vector<std::string>& args) {
  // A fresh tree for each call, because parsing stores option values in the tree; only the two
  // parse error types are caught, so any other exception fails the test.
  auto tree = build_command_tree(PROGRAM_NAME, "1.0.0");
  try {
    parse_command_line(*tree, args);
    return std::nullopt;
  } catch (const CLI::ParseError& e) {
    return std::string(e.what());
  } catch (const UsageError& e) {
    return std::string(e.what());
  }
}

class Usage : public CliTest {
 protected:
  // Expects the usage-error form: usage line, "Error: <message>", exit 2, nothing else anywhere.
  void expect_usage_error(const std::vector<std::string>& args, const std::string& usage, const std::string& message) {
    SCOPED_TRACE(::testing::PrintToString(args));
    // The log folder is emptied first, so the check at the end sees only what this run wrote.
    for (const auto& entry : std::filesystem::directory_iterator(logs.path())) std::filesystem::remove_all(entry);
    auto r = run(args);
    EXPECT_EQ(r.result.exit_code, 2);
    EXPECT_EQ(r.result.out, "");
    auto lines = testkit::lines(r.result.err);
    ASSERT_EQ(lines.size(), 2u) << r.result.err;
    EXPECT_EQ(lines[0], "Usage: vela-telemetry " + usage);
    // An empty message pins only the "Error: " prefix, for cases whose wording is left open.
    if (message.empty()) {
      EXPECT_EQ(lines[1].rfind("Error: ", 0), 0u) << lines[1];
    } else {
      EXPECT_EQ(lines[1], "Error: " + message);
    }
    // A usage error must leave the log folder empty: no log file and nothing else.
    EXPECT_TRUE(std::filesystem::is_empty(logs.path())) << "a usage error wrote to the log folder";
  }
  // Writes data.txt with "x" on each call and returns its path, for options that require an
  // existing file.
  std::string file() const { return work.write("data.txt", "x").string(); }
};

TEST_F(Usage, NotRequiredIfPairsInBothOrdersAndNeither) {
  // One pair of options of which exactly one is required; the flags give each value as an existing
  // file path or a plain word.
  struct Pair {
    std::string command;           // with its other required options
    std::string first, second;     // parameter names, in declaration order
    std::string first_opt, second_opt;
    bool first_is_path, second_is_path;
  };
  const std::string cred = work.write("cred.ini", "[default]\n").string();
  const std::vector<Pair> pairs = {
      {"storage s3 upload -b B -l L", "file", "paths", "--file", "-p", true, false},
      {"storage abfs upload -a A -c C -l L", "file", "paths", "-f", "--paths", true, false},
      {"storage gcs upload -b B -l L", "file", "paths", "-f", "-p", true, false},
      {"ingestra upload -c " + cred + " -u U -s S", "file", "paths", "-f", "-p", true, false},
      {"ingestra put-record -c " + cred + " -u U -s S", "value", "file", "-v", "-f", false, true},
      {"orbis upload", "file", "paths", "-f", "-p", true, false},
      {"doctor tarn describe-command", "id", "name", "-i", "-n", false, false},
  };
  const std::string path = file();
  for (const auto& p : pairs) {
    auto base = words(p.command);
    // The usage line takes the command words before the first option: "storage s3 upload -b B -l
    // L" gives "storage s3 upload [OPTIONS]".
    std::string usage = p.command.substr(0, p.command.find(" -")) + " [OPTIONS]";
    if (p.command.find(" -") == std::string::npos) usage = p.command + " [OPTIONS]";
    auto value = [&](bool is_path) { return is_path ? path : std::string("value"); };

    // Neither option given: the error names both in declaration order.
    expect_usage_error(base, usage,
                       "Illegal usage: at least on of these options are required: `" + p.first + "`,`" + p.second + "`");
    // Both given, first then second: the error names them in that order.
    auto first_then_second = base;
    first_then_second.insert(first_then_second.end(),
                             {p.first_opt, value(p.first_is_path), p.second_opt, value(p.second_is_path)});
    expect_usage_error(first_then_second, usage,
                       "Illegal usage: `" + p.first + "` is mutually exclusive with `" + p.second + "`");
    auto second_then_first = base;
    // words(usage).size() - 1 is the number of command words, since "[OPTIONS]" is dropped, so
    // "storage s3 upload [OPTIONS]" gives 3 and the reversed pair goes right after "upload"; the
    // error must then name the second option first.
    second_then_first.insert(second_then_first.begin() + std::ptrdiff_t(words(usage).size() - 1),
                             {p.second_opt, value(p.second_is_path), p.first_opt, value(p.first_is_path)});
    expect_usage_error(second_then_first, usage,
                       "Illegal usage: `" + p.second + "` is mutually exclusive with `" + p.first + "`");

    // Either one alone passes the command line.
    for (const auto& [opt, is_path] : {std::pair{p.first_opt, p.first_is_path}, std::pair{p.second_opt, p.second_is_path}}) {
      auto one = base;
      one.insert(one.end(), {opt, value(is_path)});
      // Checked in-process by parsing alone, because running the program would carry out the
      // upload.
      EXPECT_EQ(parse_error(one), std::nullopt) << ::testing::PrintToString(one);
    }
  }
}

TEST_F(Usage, NotRequiredIfDeclaration) {
  // The note is appended after one blank; with an empty help text the note stands alone with no
  // leading blank, and an empty partner name throws logic_error.
  EXPECT_EQ(not_required_if_help("Ingestra record content", "file"),
            "Ingestra record content NOTE: This argument is mutually exclusive with file");
  EXPECT_EQ(not_required_if_help("", "file"), "NOTE: This argument is mutually exclusive with file");
  try {
    not_required_if_help("help", "");
    ADD_FAILURE() << "no error";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "'not_required_if' parameter required");
  }
}

TEST_F(Usage, ErrorsOfEveryKind) {
  struct Case {
    std::string args, usage, message;  // empty message: any "Error: " line
  };
  const std::string cfg = file();
  // Choices are matched case-sensitively ("GT", "JSON" fail), paths must exist, and the commands
  // whose config defaults live under /opt expect those files to be absent on the test machine;
  // "-ri 1" fails because that option belongs to a sub-command, not the top level.
  const std::vector<Case> cases = {
      {"nosuch", "[OPTIONS] COMMAND [ARGS]...", ""},
      {"storage nosuch", "storage [OPTIONS] COMMAND [ARGS]...", ""},
      {"doctor salt ping --bogus", "doctor salt ping [OPTIONS]", ""},
      {"doctor salt ping extra", "doctor salt ping [OPTIONS]", ""},
      {"storage s3 enc", "storage s3 enc [OPTIONS]", "Missing option: --bucket"},
      {"storage s3 pull -b B", "storage s3 pull [OPTIONS]", "Missing option: --prefix"},
      {"utils check-version -v 1 -o GT", "utils check-version [OPTIONS]",
       "Invalid value for --operator: 'GT' is not one of eq, ge, gt, le, lt, ne"},
      {"doctor ipa status --format JSON", "doctor ipa status [OPTIONS]",
       "Invalid value for --format: 'JSON' is not one of table, json"},
      {"nodestatus collect -d " + work.path().string() + " -f services -f disks", "nodestatus collect [OPTIONS]",
       "Invalid value for --filter: 'disks' is not one of services, metering, network, system-metrics"},
      {"gleanix collect -c /nonexistent/c.yaml", "gleanix collect [OPTIONS]",
       "Invalid value for --config: path '/nonexistent/c.yaml' does not exist"},
      {"gleanix collect -c " + cfg + " -s yesterday", "gleanix collect [OPTIONS]", ""},
      {"doctor system process -n ten", "doctor system process [OPTIONS]", ""},
      {"doctor network status --scan-neighbours", "doctor network status [OPTIONS]", ""},
      {"doctor fluentd doctor -l 0", "doctor fluentd doctor [OPTIONS]", ""},
      {"doctor fluentd doctor --metering-buffer-limit=-5", "doctor fluentd doctor [OPTIONS]", ""},
      {"nodestatus server", "nodestatus server [OPTIONS]",
       "Invalid value for --config: path '/opt/vela-telemetry/conf/nodestatus-monitor.yaml' does not exist"},
      {"doctor monitoring status", "doctor monitoring status [OPTIONS]",
       "Invalid value for --config: path '/opt/vela-prometheus/prometheus.yml' does not exist"},
      {"ingestra test-put-record -u U -c " + cfg + " -c /nonexistent", "ingestra test-put-record [OPTIONS]",
       "Invalid value for --credential-file: path '/nonexistent' does not exist"},
      {"-ri 1", "[OPTIONS] COMMAND [ARGS]...", ""},
  };
  for (const auto& c : cases) expect_usage_error(words(c.args), c.usage, c.message);
}

TEST_F(Usage, AcceptedCommandLines) {
  const std::string cfg = file();
  // Words are passed without a shell, so "*.log" reaches the program unexpanded.
  const std::vector<std::string> cases = {
      "doctor network status -s --ingestra-url http://127.0.0.1:9 --format json",
      "doctor network status --scan-neighbours yes -c AWS -p",
      "doctor system connections -p 123 -pp -ri 10.0.0.1 -rp 22 -li 127.0.0.1 -lp 80 -s ESTABLISHED",
      "doctor system connections --pid=123 --pretty-print",
      "gleanix collect -c " + cfg + " -l a -l b -s 1700000000000.5 -e 1700000001000",
      "storage s3 upload -b B -l L -p *.log -r eu-west-1 -e -b B2",
      "ingestra upload -c " + cfg + " -u U -s S -f " + cfg + " --header a:b --header c:d -k key -e " + cfg,
      "ingestra test-put-record -c " + cfg + " -c " + cfg + " -u U",
      "doctor fluentd doctor -m -l 20 -u http://x",
      "utils check-connection -u http://127.0.0.1:9",
      "doctor server",
      "storage s3 get-lifecycle -b B",
      "doctor service systemd -n a -m " + work.path().string(),
      "nodestatus collect -d " + work.path().string() + " -f services -f network -c GCP -p",
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(words(c)), std::nullopt) << c;
}

TEST_F(Usage, RepeatedOptionsKeepEveryValueInOrderOthersTheLast) {
  const std::string cfg = file();
  auto tree = build_command_tree(PROGRAM_NAME, "1.0.0");
  // --label given four times in short, long and "=" forms keeps all four values in command-line
  // order.
  parse_command_line(*tree, words("gleanix collect -c " + cfg + " -l a --label b -l c --label=d"));
  auto* collect = tree->root().get_subcommand("gleanix")->get_subcommand("collect");
  EXPECT_EQ(collect->get_option("--label")->as<std::vector<std::string>>(), (std::vector<std::string>{"a", "b", "c", "d"}));

  tree = build_command_tree(PROGRAM_NAME, "1.0.0");
  // --bucket given twice keeps only the last value, "B2".
  parse_command_line(*tree, words("storage s3 upload -b B1 -l L -p x --bucket B2"));
  auto* upload = tree->root().get_subcommand("storage")->get_subcommand("s3")->get_subcommand("upload");
  EXPECT_EQ(upload->get_option("--bucket")->as<std::string>(), "B2");
}

TEST_F(Usage, GoogleCredentialsFromTheEnvironmentMustExist) {
  const std::string cred = file();
  struct Case {
    std::optional<std::string> env;
    bool accepted;
  };
  // Unset or empty counts as not given and is accepted; an existing file is accepted; a path that
  // does not exist is rejected already while parsing.
  for (const auto& c : std::vector<Case>{{std::nullopt, true}, {"", true}, {cred, true}, {"/nonexistent/key.json", false}}) {
    SCOPED_TRACE(c.env.value_or("(unset)"));
    // The variable is changed in the test process itself because parse_error parses in-process,
    // not in a child with options().
    if (c.env) ::setenv("GOOGLE_APPLICATION_CREDENTIALS", c.env->c_str(), 1);
    else ::unsetenv("GOOGLE_APPLICATION_CREDENTIALS");
    auto error = parse_error(words("storage gcs upload -b B -l L -p x"));
    EXPECT_EQ(!error.has_value(), c.accepted) << error.value_or("");
  }
}

// Every command is built: no build carries the placeholder's text.
TEST_F(Usage, NoCommandIsAPlaceholder) {
  std::ifstream binary(testkit::bin("vela-telemetry"), std::ios::binary);
  ASSERT_TRUE(binary);
  // The whole binary is read as raw bytes and searched for the placeholder's text.
  const std::string bytes{std::istreambuf_iterator<char>(binary), std::istreambuf_iterator<char>()};
  EXPECT_EQ(bytes.find("not available in this build"), std::string::npos);
}

}  // namespace
}  // namespace vela::cli::e2e
