#pragma once
// A local HTTPS stand-in for the ingestion service, checking what the real one checks: every
// request's "x-pelion-auth" signature over method, content type, date and path, verified with
// the public key registered for the access key id. It answers by the record's stream name:
//   "sent"           SENT
//   "pending"        PENDING with an upload URL that it serves itself (PUT, streamed, counted)
//   "pending-403"    PENDING with an upload URL that refuses the PUT with 403
//   "pending-500"    PENDING with an upload URL that fails the PUT with 500
//   "pending-nourl"  PENDING without an upload URL
//   "reject-403"     403 with an error body, "reject-500" 500
//   "notjson"        200 with a body that is not JSON
//   "id-number", "id-array", "id-object"  SENT with a recordId that is not text
//   "id-deep"        SENT with a recordId of 100,000 nested arrays
// Test calls are accepted unless the access key id is "rejected" (then 401).
// The certificate chain (a CA and a server certificate for 127.0.0.1) is made with openssl.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cryptopp/base64.h>
#include <cryptopp/dsa.h>
#include <cryptopp/eccrypto.h>
#include <cryptopp/filters.h>
#include <cryptopp/queue.h>
#include <cryptopp/sha.h>
#include <cryptopp/xed25519.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"

namespace ingestra_test {

inline std::string b64decode(std::string text, bool urlsafe) {
  if (urlsafe)
    for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
  std::string out;
  CryptoPP::StringSource s(text, true, new CryptoPP::Base64Decoder(new CryptoPP::StringSink(out)));
  return out;
}

inline std::string b64encode(const std::string& bytes) {
  std::string out;
  CryptoPP::StringSource s(bytes, true, new CryptoPP::Base64Encoder(new CryptoPP::StringSink(out), false));
  return out;
}

// A CA, and a server certificate for 127.0.0.1 and localhost signed by it.
struct TestPki {
  testkit::TempDir dir{"ingestra-pki"};
  std::filesystem::path ca_cert, server_cert, server_key;

  TestPki() {
    ca_cert = dir / "ca.pem";
    server_cert = dir / "server.pem";
    server_key = dir / "server.key";
    const auto ca_key = dir / "ca.key", csr = dir / "server.csr", ext = dir / "san.ext";
    testkit::write_file(ext, "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
    run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
         "-keyout", ca_key, "-out", ca_cert, "-days", "2", "-subj", "/CN=ingestra test CA"});
    run({"/usr/bin/openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
         server_key, "-out", csr, "-subj", "/CN=127.0.0.1"});
    run({"/usr/bin/openssl", "x509", "-req", "-in", csr, "-CA", ca_cert, "-CAkey", ca_key, "-CAcreateserial", "-out",
         server_cert, "-days", "2", "-extfile", ext});
  }

 private:
  static void run(const std::vector<std::string>& argv) {
    auto r = testkit::run(argv);
    if (r.exit_code != 0) throw std::runtime_error("openssl failed: " + r.err);
  }
};

struct ReceivedRecord {
  std::string path;
  std::string access_key_id;
  std::string auth_method;
  std::string date;
  std::string auth;
  std::string user_agent;
  std::string content_type;
  nlohmann::ordered_json body;
};

struct ReceivedUpload {
  std::string path;
  std::uint64_t size = 0;
  std::string content;  // kept up to 1 MiB
};

class IngestionDouble {
 public:
  explicit IngestionDouble(const TestPki& pki)
      : server_(pki.server_cert.c_str(), pki.server_key.c_str()) {
    server_.new_task_queue = [] { return new httplib::ThreadPool(8); };
    server_.set_tcp_nodelay(true);  // no delayed-ACK stalls between headers and body
    server_.Post("/ingestra/putRecord", [this](const httplib::Request& q, httplib::Response& r) { put_record(q, r); });
    server_.Post("/ingestra/testPutRecord",
                 [this](const httplib::Request& q, httplib::Response& r) { test_put_record(q, r); });
    server_.Put(R"(/upload/(.+))", [this](const httplib::Request& q, httplib::Response& r,
                                          const httplib::ContentReader& reader) { upload(q, r, reader); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // The socket listens from bind on: clients queue until the accept loop runs.
  }
  ~IngestionDouble() {
    server_.stop();
    thread_.join();
  }

  int port() const { return port_; }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }

  void add_ed25519_key(const std::string& key_id, const std::string& seed_b64) {
    const std::string seed = b64decode(seed_b64, false);
    CryptoPP::ed25519Signer signer(reinterpret_cast<const CryptoPP::byte*>(seed.data()));
    std::lock_guard lock(mutex_);
    ed25519_[key_id] = std::make_shared<CryptoPP::ed25519Verifier>(signer);
  }

  // A PKCS#8 version 0 key (the fixture holds both versions of every key).
  void add_ecdsa_key(const std::string& key_id, const std::string& pkcs8_v0_pem) {
    std::string body;
    std::istringstream in(pkcs8_v0_pem);
    for (std::string line; std::getline(in, line);)
      if (line.rfind("-----", 0) != 0) body += line;
    const std::string der = b64decode(body, false);
    Ecdsa::PrivateKey key;
    CryptoPP::StringSource source(der, true);
    key.Load(source);
    Ecdsa::PublicKey pub;
    key.MakePublicKey(pub);
    std::lock_guard lock(mutex_);
    ecdsa_[key_id] = std::make_shared<Ecdsa::Verifier>(pub);
  }

  std::vector<ReceivedRecord> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }
  std::vector<ReceivedUpload> uploads() const {
    std::lock_guard lock(mutex_);
    return uploads_;
  }
  int bad_signatures() const { return bad_signatures_; }

  // For benchmarks: records are checked for their signature and counted, but neither parsed nor
  // kept, so the double costs the machine far less than the client it measures.
  void count_records_only() { count_only_ = true; }
  std::uint64_t records_counted() const { return records_counted_; }
  std::uint64_t bytes_counted() const { return bytes_counted_; }

 private:
  using Ecdsa = CryptoPP::ECDSA<CryptoPP::ECP, CryptoPP::SHA512>;

  bool verify(const httplib::Request& q, ReceivedRecord& rec) {
    const std::string auth = q.get_header_value("x-pelion-auth");
    rec.auth = auth;
    rec.content_type = q.get_header_value("Content-Type");
    rec.date = q.get_header_value("x-pelion-date");
    rec.user_agent = q.get_header_value("User-Agent");
    rec.path = q.path;
    auto dot = auth.find('.');
    if (dot == std::string::npos) return false;
    auto credential = nlohmann::json::parse(b64decode(auth.substr(0, dot), true), nullptr, false);
    if (!credential.is_object()) return false;
    rec.access_key_id = credential.value("access_key_id", "");
    rec.auth_method = credential.value("auth_method", "");
    const std::string signature = b64decode(auth.substr(dot + 1), true);
    const std::string text = q.method + "\n" + q.get_header_value("Content-Type") + "\n" + rec.date + "\n" +
                             q.path + "\n" + rec.auth_method;
    std::lock_guard lock(mutex_);
    if (rec.auth_method == "ed25519v1") {
      auto it = ed25519_.find(rec.access_key_id);
      return it != ed25519_.end() &&
             it->second->VerifyMessage(reinterpret_cast<const CryptoPP::byte*>(text.data()), text.size(),
                                       reinterpret_cast<const CryptoPP::byte*>(signature.data()),
                                       signature.size());
    }
    if (rec.auth_method == "ecdsav1") {
      auto it = ecdsa_.find(rec.access_key_id);
      if (it == ecdsa_.end()) return false;
      std::string p1363(it->second->SignatureLength(), '\0');
      try {
        CryptoPP::DSAConvertSignatureFormat(reinterpret_cast<CryptoPP::byte*>(p1363.data()), p1363.size(),
                                            CryptoPP::DSA_P1363,
                                            reinterpret_cast<const CryptoPP::byte*>(signature.data()),
                                            signature.size(), CryptoPP::DSA_DER);
      } catch (const CryptoPP::Exception&) {
        return false;
      }
      return it->second->VerifyMessage(reinterpret_cast<const CryptoPP::byte*>(text.data()), text.size(),
                                       reinterpret_cast<const CryptoPP::byte*>(p1363.data()), p1363.size());
    }
    return false;
  }

  void refuse(httplib::Response& r, int status, const std::string& code) {
    r.status = status;
    r.set_content(nlohmann::json{{"code", code}, {"message", "refused by the test double"}}.dump(),
                  "application/json");
  }

  void put_record(const httplib::Request& q, httplib::Response& r) {
    ReceivedRecord rec;
    const bool signed_ok = verify(q, rec);
    if (count_only_) {
      if (!signed_ok) {
        ++bad_signatures_;
        return refuse(r, 401, "UNAUTHORIZED");
      }
      ++records_counted_;
      bytes_counted_ += q.body.size();
      return r.set_content(R"({"record": {"recordId": "rec", "status": "SENT"}})", "application/json");
    }
    rec.body = nlohmann::ordered_json::parse(q.body, nullptr, false);
    {
      std::lock_guard lock(mutex_);
      records_.push_back(rec);
    }
    if (!signed_ok) {
      ++bad_signatures_;
      return refuse(r, 401, "UNAUTHORIZED");
    }
    const std::string stream = rec.body.is_object() ? rec.body["record"].value("streamName", "") : "";
    const std::string id = "rec-" + std::to_string(++next_id_);
    nlohmann::ordered_json reply = {{"recordId", id}, {"status", "SENT"}};
    if (stream == "reject-403") return refuse(r, 403, "FORBIDDEN");
    if (stream == "reject-500") return refuse(r, 500, "INTERNAL");
    if (stream == "notjson") return r.set_content("this is not JSON", "text/plain");
    if (stream == "id-number") reply["recordId"] = 5;
    if (stream == "id-array") reply["recordId"] = nlohmann::ordered_json::array({"a"});
    if (stream == "id-object") reply["recordId"] = {{"id", "a"}};
    if (stream == "id-deep") {
      const size_t depth = 100000;
      return r.set_content("{\"record\":{\"recordId\":" + std::string(depth, '[') + std::string(depth, ']') +
                               ",\"status\":\"SENT\"}}",
                           "application/json");
    }
    if (stream.rfind("pending", 0) == 0) {
      reply["status"] = "PENDING";
      if (stream != "pending-nourl") reply["uploadUrl"] = url() + "/upload/" + stream + "/" + id + "?sig=secret";
    }
    r.set_content(nlohmann::ordered_json{{"record", reply}}.dump(), "application/json");
  }

  void test_put_record(const httplib::Request& q, httplib::Response& r) {
    ReceivedRecord rec;
    const bool signed_ok = verify(q, rec);
    rec.body = nlohmann::ordered_json::parse(q.body, nullptr, false);
    {
      std::lock_guard lock(mutex_);
      records_.push_back(rec);
    }
    if (!signed_ok) {
      ++bad_signatures_;
      return refuse(r, 401, "UNAUTHORIZED");
    }
    if (rec.access_key_id == "rejected") return refuse(r, 401, "UNAUTHORIZED");
    r.set_content("{}", "application/json");
  }

  void upload(const httplib::Request& q, httplib::Response& r, const httplib::ContentReader& reader) {
    ReceivedUpload up;
    up.path = q.path;
    reader([&](const char* data, size_t length) {
      up.size += length;
      if (up.content.size() < (1u << 20)) up.content.append(data, std::min<size_t>(length, (1u << 20) - up.content.size()));
      return true;
    });
    {
      std::lock_guard lock(mutex_);
      uploads_.push_back(up);
    }
    if (q.path.rfind("/upload/pending-403/", 0) == 0) return refuse(r, 403, "AccessDenied");
    if (q.path.rfind("/upload/pending-500/", 0) == 0) return refuse(r, 500, "InternalError");
    r.status = 200;
  }

  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<CryptoPP::ed25519Verifier>> ed25519_;
  std::map<std::string, std::shared_ptr<Ecdsa::Verifier>> ecdsa_;
  std::vector<ReceivedRecord> records_;
  std::vector<ReceivedUpload> uploads_;
  std::atomic<int> bad_signatures_{0};
  std::atomic<int> next_id_{0};
  bool count_only_ = false;
  std::atomic<std::uint64_t> records_counted_{0};
  std::atomic<std::uint64_t> bytes_counted_{0};
};

// Accepts connections on loopback and closes each at once: a service that hangs up.
class ClosingListener {
 public:
  ClosingListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0)
      throw std::runtime_error("cannot listen on loopback");
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;  // wakes up to notice stop_
        int client = ::accept(fd_, nullptr, nullptr);
        if (client >= 0) ::close(client);
      }
    });
  }
  ~ClosingListener() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

}  // namespace ingestra_test
