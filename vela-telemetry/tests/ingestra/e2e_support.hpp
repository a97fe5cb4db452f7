#pragma once
// Running the built program against the ingestion double: inside a private mount namespace whose
// system CA bundle is the test CA, with a private log folder and no proxy variables.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ingestion_double.hpp"
#include "testkit/env.hpp"
#include "testkit/mount_ns.hpp"
#include "testkit/net.hpp"
#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"

namespace ingestra_test {

// RFC 8032 test key 1: a seed that nobody uses for anything real.
inline const std::string kEdSeed = "nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A=";
inline const std::string kEdKeyId = "AKID-ED";

inline nlohmann::json ecdsa_vectors() {
  std::ifstream in(testkit::source("vela-telemetry/tests/ingestra/data/ecdsa_vectors.json"));
  return nlohmann::json::parse(in);
}

inline std::string credential_file_text(const std::string& key_id, const std::string& key,
                                        const std::string& section = "default",
                                        const std::string& extra = "") {
  return "[" + section + "]\nvela_access_key_id = " + key_id + "\nvela_private_key = " + key + "\n" + extra;
}

class IngestraE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    TESTKIT_REQUIRE_MOUNT_NS();
    service.add_ed25519_key(kEdKeyId, kEdSeed);
    service.add_ed25519_key("rejected", kEdSeed);
    credentials = dir.write("credentials", credential_file_text(kEdKeyId, kEdSeed));
  }

  testkit::RunResult vela(std::vector<std::string> args,
                          std::map<std::string, std::optional<std::string>> env = {}) {
    args.insert(args.begin(), testkit::bin("vela-telemetry").string());
    testkit::RunOptions opts;
    opts.env = {{"VELA_TELEMETRY_LOGGER_DIR", (dir / "logs").string()}};
    testkit::clear_proxy_environment(opts);
    for (auto& [k, v] : env) opts.env[k] = v;
    std::filesystem::create_directories(dir / "logs");
    testkit::MountPlan plan;
    plan.binds = {{pki.ca_cert, "/etc/ssl/certs/ca-certificates.crt"}};
    return testkit::run_in_mount_ns(args, plan, opts);
  }

  std::string log_file() {
    std::error_code ec;
    if (!std::filesystem::exists(dir / "logs" / "vela-telemetry.log", ec)) return {};
    return testkit::read_file(dir / "logs" / "vela-telemetry.log");
  }

  // No part of a private key may show on either stream or in the log.
  void expect_no_secret(const testkit::RunResult& r, const std::string& secret) {
    const std::string piece = secret.substr(0, std::min<size_t>(16, secret.size()));
    EXPECT_EQ(r.out.find(piece), std::string::npos);
    EXPECT_EQ(r.err.find(piece), std::string::npos);
    EXPECT_EQ(log_file().find(piece), std::string::npos);
  }

  testkit::TempDir dir{"ingestra-e2e"};
  TestPki pki;
  IngestionDouble service{pki};
  std::filesystem::path credentials;
};

}  // namespace ingestra_test
