// Redaction throughput of one rule on one core, with and without PCRE's JIT, over a chunk of
// generated log lines of the default chunk size.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "models/regex.hpp"
#include "processor/anonymizer.hpp"

namespace {

// Ten MiB: each iteration redacts this many bytes, so the reported throughput is iterations times
// kChunk.
constexpr size_t kChunk = 10 * 1024 * 1024;

const std::string& sampleChunk() {
  // Built once, on the first call, and shared by all six runs; the fixed seed 7 gives the same
  // text on every execution, so figures compare across runs.
  static const std::string chunk = [] {
    std::mt19937 rng(7);
    const char* names[] = {"alice", "bob.smith", "carol_w", "dave+ops", "erin"};
    const char* domains[] = {"example.com", "corp.example.org", "mail.example.net"};
    std::string s;
    s.reserve(kChunk + 512);
    while (s.size() < kChunk) {
      const auto n = rng();  // mt19937 draws 32-bit values
      s += "2024-01-31T08:15:" + std::to_string(10 + n % 50) + ".123Z INFO [worker-" + std::to_string(n % 16) +
           "] request id=" + std::to_string(rng()) + " latency=" + std::to_string(n % 900) + "ms path=/api/v1/items";
      // About one line in three gets an email, one in four an address 10.x.y.7, one in five a card
      // number: "4111" then 100000000000 plus a 32-bit draw, still twelve digits, so sixteen
      // digits the digits rule matches, while the request id of at most ten digits never does.
      if (n % 3 == 0) s += " user=" + std::string(names[n % 5]) + "@" + domains[n % 3];
      if (n % 4 == 0) s += " client=10." + std::to_string(n % 256) + "." + std::to_string(rng() % 256) + ".7";
      if (n % 5 == 0) s += " card=4111" + std::to_string(100000000000ULL + rng());
      s += "\n";
    }
    // Cuts the last line so the chunk is exactly kChunk bytes; it may end mid-line with no
    // newline.
    s.resize(kChunk);
    return s;
  }();
  return chunk;
}

struct NamedRule {
  const char* name;
  const char* pattern;
};
const NamedRule kRules[] = {
    {"email", "[A-Za-z0-9._%+-]+@[A-Za-z0-9-]+(?:\\.[A-Za-z0-9-]+)+"},
    {"ipv4", "\\b(?:[0-9]{1,3}\\.){3}[0-9]{1,3}\\b"},
    {"digits", "[0-9]{12,}"},
};

void BM_Redact(benchmark::State& state) {
  // range(0) indexes kRules and range(1) is the JIT flag; the ArgsProduct below runs each of the
  // three rules with JIT (1) and then without (0).
  const NamedRule& r = kRules[state.range(0)];
  const bool jit = state.range(1) != 0;
  auto re = gleanix::models::CompiledRegex::Compile(r.pattern, jit);
  if (!re.ok()) {
    state.SkipWithError("pattern does not compile");
    return;
  }
  // Done once before the timed loop, so only apply is measured.
  gleanix::processor::prepareJitStack(re.value()->extra());
  gleanix::processor::Redactor redactor({{re.value()->code(), re.value()->extra(), "[REDACTED]"}});
  const std::string& chunk = sampleChunk();
  std::string error;
  for (auto _ : state) {
    auto out = redactor.apply(chunk, error);
    benchmark::DoNotOptimize(out.data());
  }
  // Checked once after the loop, so any error from any iteration marks the whole run as skipped
  // instead of reporting its time.
  if (!error.empty()) state.SkipWithError(error.c_str());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(chunk.size()));
  state.SetLabel(std::string(r.name) + (jit ? " jit" : " interpreter"));
}

BENCHMARK(BM_Redact)->ArgsProduct({{0, 1, 2}, {1, 0}})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
