/*
 * Sends log files through EventProcessor to a ForwardReceiver on a free loopback port and checks
 * what arrives. It covers tags, record fields, line endings and timestamps, and EventTime when
 * includeTime is set. It also checks per-tag order when several threads share one processor, drop
 * counting when nothing listens, and the errors raised for bad files and settings. Each test
 * closes the processor before it waits for the decoded events.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include "forward_receiver.hpp"
#include "gleanix/event_processor.hpp"
#include "testkit/net.hpp"
#include "testkit/temp_dir.hpp"

using vela::gleanix::EventProcessor;
using vela::gleanix::Value;

namespace {
Value settings(int port, const std::string& extra = "") {
  return Value::parse(R"({"host":"127.0.0.1","port":)" + std::to_string(port) + R"(,"tag":"vela")" + extra + "}");
}
long long now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}
}  // namespace

TEST(Forwarding, RecordsCarryTagLineAndFields) {
  struct Case {
    std::string extra;
    std::string label;
    Value expected_first_record;
    std::string expected_tag;
  } cases[] = {
      {"", "app", Value::parse(R"({"message":"first\n"})"), "vela.app"},
      {R"(,"messageField":"log","additionalFields":{"cluster":"c1","n":2},"additionalFieldsKey":"ctx")", "app",
       Value::parse(R"({"log":"first\n","ctx":{"cluster":"c1","n":2}})"), "vela.app"},
      {R"(,"additionalFields":{"k":"v"})", "svc.*", Value::parse(R"({"message":"first\n","additionalContext":{"k":"v"}})"),
       "vela.svc..var.log.svc.log"},
  };
  // The third case expects the "*" in the label to become the source path with slashes turned to
  // dots: "/var/log/svc.log" makes the tag "vela.svc..var.log.svc.log". It also expects fields
  // given without a key to land under additionalContext.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    testkit::TempDir dir;
    // The first line ends in CRLF, yet its record is expected as "first\n".
    auto copy = dir.write("copy.log", "first\r\nsecond\nno end");
    ForwardReceiver receiver;
    long long before = now_seconds();
    EventProcessor events(settings(receiver.port(), c.extra));
    events.process(c.label, "/var/log/svc.log", copy);
    events.close();
    auto got = receiver.wait_for(3);
    ASSERT_EQ(got.size(), 3u) << receiver.error();
    EXPECT_EQ(got[0].tag, c.expected_tag);
    EXPECT_EQ(got[0].record, c.expected_first_record);
    std::string field = c.expected_first_record.contains("log") ? "log" : "message";
    EXPECT_EQ(got[1].record[field], "second\n");
    EXPECT_EQ(got[2].record[field], "no end") << "the last line keeps having no terminator";
    EXPECT_FALSE(got[0].event_time);
    // Without includeTime the time is in whole seconds taken during the run, so it must lie
    // between the two clock readings.
    EXPECT_GE(got[0].seconds, before);
    EXPECT_LE(got[0].seconds, now_seconds());
    EXPECT_EQ(events.dropped(), 0u);
  }
}

TEST(Forwarding, IncludeTimeSendsEventTimeWithNanoseconds) {
  testkit::TempDir dir;
  std::string content;
  // With 200 lines it is very likely that at least one timestamp has a nonzero fraction, which
  // any_fraction demands.
  for (int i = 0; i < 200; ++i) content += "line " + std::to_string(i) + "\n";
  auto copy = dir.write("copy.log", content);
  ForwardReceiver receiver;
  long long before = now_seconds();
  EventProcessor events(settings(receiver.port(), R"(,"includeTime":true)"));
  events.process("app", "/x", copy);
  events.close();
  auto got = receiver.wait_for(200);
  ASSERT_EQ(got.size(), 200u);
  bool any_fraction = false;
  for (const auto& e : got) {
    ASSERT_TRUE(e.event_time);
    EXPECT_GE(e.seconds, before);
    EXPECT_LT(e.nanoseconds, 1000000000);
    any_fraction = any_fraction || e.nanoseconds != 0;
  }
  EXPECT_TRUE(any_fraction);
}

TEST(Forwarding, SharedClientKeepsEachFileInOrderAcrossThreads) {
  constexpr int kLabels = 6, kLines = 20000;
  testkit::TempDir dir;
  std::vector<std::filesystem::path> copies;
  for (int l = 0; l < kLabels; ++l) {
    std::string content;
    for (int i = 0; i < kLines; ++i) content += std::to_string(i) + "\n";
    copies.push_back(dir.write("l" + std::to_string(l) + ".log", content));
  }
  ForwardReceiver receiver;
  EventProcessor events(settings(receiver.port()));
  std::vector<std::thread> threads;
  for (int l = 0; l < kLabels; ++l)
    threads.emplace_back([&, l] { events.process("label" + std::to_string(l), "/x", copies[l]); });
  for (auto& t : threads) t.join();
  events.close();
  auto got = receiver.wait_for(kLabels * kLines);
  ASSERT_EQ(got.size(), static_cast<size_t>(kLabels * kLines)) << receiver.error();
  std::map<std::string, int> next;
  for (const auto& e : got) {
    // Each tag starts at 0 and must show consecutive numbers. Any reordering within one label
    // fails at once, while interleaving between labels is allowed.
    int& expected = next[e.tag];
    ASSERT_EQ(e.record["message"], std::to_string(expected) + "\n") << e.tag;
    ++expected;
  }
  EXPECT_EQ(next.size(), static_cast<size_t>(kLabels));
  // connections() counts every accept, so 1 means all six threads shared one connection.
  EXPECT_EQ(receiver.connections(), 1u) << "one shared connection";
}

TEST(Forwarding, ForwarderDownDropsAndCountsWithoutFailing) {
  testkit::TempDir dir;
  std::string content;
  for (int i = 0; i < 50000; ++i) content += "a fairly ordinary log line number " + std::to_string(i) + "\n";
  auto copy = dir.write("copy.log", content);
  const testkit::ClosedPort closed;
  EventProcessor events(settings(closed.port()));
  EXPECT_NO_THROW(events.process("app", "/x", copy));
  events.close();
  // Every one of the 50000 lines must be counted as dropped, and process above must not throw.
  EXPECT_EQ(events.dropped(), 50000u);
}

TEST(Forwarding, UnreadableOrUndecodableFilesFail) {
  testkit::TempDir dir;
  ForwardReceiver receiver;
  EventProcessor events(settings(receiver.port()));
  EXPECT_THROW(events.process("app", "/x", dir / "missing.log"), std::runtime_error);
  EXPECT_THROW(events.process("app", "/x", dir.write("bad.log", "ok\n\xc3\x28\n")), std::runtime_error);
  // Bad settings must fail in the constructor, before any file is read.
  EXPECT_THROW(EventProcessor(Value::parse(R"({"port":"abc"})")), std::runtime_error);
  EXPECT_THROW(EventProcessor(Value::parse(R"({"additionalFields":[1]})")), std::runtime_error);
}
