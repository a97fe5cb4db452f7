/*
 * Serves a fake S3 API over httplib on loopback, with all state in memory. Each PUT, POST, DELETE
 * and GET goes to a Handlers method. That method parses the path-style target and passes it
 * through admit, which reads the body, verifies the signature, journals, throttles and checks the
 * bucket; it then acts under mutex_. A second lock, hold_mutex_ with hold_changed_, coordinates
 * the test-controlled pauses: held multipart parts and stalled downloads wait on it until the
 * matching release call. Test-side setters and queries also take mutex_, so they may run while
 * requests are being served.
 */
#include "s3_double.hpp"

#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <cryptopp/sha.h>
#include <httplib.h>
#include <pugixml.hpp>

#include <set>
#include <sstream>

namespace s3fake {

namespace {

// Turns each %XX with two hex digits into its byte, so "a%2Fb" becomes "a/b". A '%' not followed
// by two hex digits is copied as is, and '+' stays a plus.
std::string decode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string encode_key(const std::string& s) {
  std::ostringstream out;
  for (unsigned char c : s) {
    // Unreserved characters and '/' pass through, and every other byte becomes %XX in upper-case
    // hex. A space turns into "%20", and a key with slashes keeps them.
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out << c;
    } else {
      static const char* digits = "0123456789ABCDEF";
      out << '%' << digits[c >> 4] << digits[c & 15];
    }
  }
  return out.str();
}

std::string xml_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Answers in S3's error document shape; only the message is XML-escaped, and the code is written
// as given.
void fail(httplib::Response& res, int status, const std::string& code, const std::string& message) {
  res.status = status;
  res.set_content("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + code +
                      "</Code><Message>" + xml_escape(message) +
                      "</Message><RequestId>FAKE</RequestId></Error>",
                  "application/xml");
}

// The parts of a path-style request line.
struct Target {
  std::string bucket, key, raw_path, raw_query;
  std::map<std::string, std::string> query;
};

// Splits at the first '?'. Query pairs are decoded; a later duplicate name overwrites an earlier
// one, and a name without '=' maps to an empty value. After its leading '/', the path gives the
// bucket up to the next slash and the key as the rest, so "/b/dir/k" yields bucket "b" and key
// "dir/k", and "/b" yields an empty key.
Target parse_target(const std::string& target) {
  Target t;
  const auto q = target.find('?');
  t.raw_path = target.substr(0, q);
  t.raw_query = q == std::string::npos ? "" : target.substr(q + 1);
  std::istringstream params(t.raw_query);
  for (std::string pair; std::getline(params, pair, '&');) {
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    t.query[decode(pair.substr(0, eq))] = eq == std::string::npos ? "" : decode(pair.substr(eq + 1));
  }
  const std::string path = t.raw_path.substr(1);
  const auto slash = path.find('/');
  t.bucket = decode(path.substr(0, slash));
  if (slash != std::string::npos) t.key = decode(path.substr(slash + 1));
  return t;
}

// The header lines that came over the socket. The server library adds the peer's and its own
// address to the parsed headers; those never arrived and must not satisfy a signed name.
HeaderList headers_of(const httplib::Request& req) {
  static const std::set<std::string> kAddedByServer = {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR",
                                                       "LOCAL_PORT"};
  HeaderList list;
  for (const auto& [k, v] : req.headers)
    if (kAddedByServer.count(k) == 0) list.emplace_back(k, v);
  return list;
}

}  // namespace

// Holds a reference to its double, so it must not outlive it; the constructor's four routes share
// one instance through a shared_ptr.
struct Handlers {
  S3Double& d;

  // Reads the body (kept or only hashed and counted), then checks the signature.
  bool admit(const httplib::Request& req, httplib::Response& res, const Target& t,
             const httplib::ContentReader* reader, std::string& body, std::uint64_t& size) {
    // With UNSIGNED-PAYLOAD, the streamed body is counted, and kept if configured, but never fed
    // to the hash.
    const bool unsigned_payload = req.get_header_value("x-amz-content-sha256") == "UNSIGNED-PAYLOAD";
    CryptoPP::SHA256 hash;
    size = 0;
    if (reader) {
      const bool complete = (*reader)([&](const char* data, size_t length) {
        size += length;
        if (!unsigned_payload) hash.Update(reinterpret_cast<const CryptoPP::byte*>(data), length);
        if (d.options_.keep_bodies) body.append(data, length);
        return true;
      });
      // A body that ended before its Content-Length is never stored.
      if (!complete) {
        d.record("REFUSED IncompleteBody");
        fail(res, 400, "IncompleteBody", "You did not provide the number of bytes specified by the Content-Length");
        return false;
      }
    } else {
      body = req.body;
      size = body.size();
      hash.Update(reinterpret_cast<const CryptoPP::byte*>(body.data()), body.size());
    }
    std::string digest(CryptoPP::SHA256::DIGESTSIZE, '\0');
    hash.Final(reinterpret_cast<CryptoPP::byte*>(digest.data()));
    std::string digest_hex;
    CryptoPP::StringSource(digest, true, new CryptoPP::HexEncoder(new CryptoPP::StringSink(digest_hex), false));

    // The raw path and query go to verify undecoded, as they arrived, together with the lowercase
    // hex digest of the body.
    ReceivedRequest received{req.method, t.raw_path, t.raw_query, headers_of(req), "", digest_hex};
    const Verdict verdict = verify(received, d.options_.keys, d.options_.region);
    if (!verdict.ok) {
      d.record("REFUSED " + verdict.code);
      fail(res, verdict.status, verdict.code, verdict.message);
      return false;
    }
    // Only requests that pass verification are journaled with their target. This happens before
    // throttling, so a throttled request still appears in the journal.
    d.record(req.method + " " + req.target);
    // After throttle_next(2), the next two admitted requests fail: each sees a positive counter
    // and decrements it, and the third sees zero and passes.
    if (d.throttle_.load() > 0 && d.throttle_.fetch_sub(1) > 0) {
      fail(res, 503, "SlowDown", "Please reduce your request rate.");
      return false;
    }
    std::lock_guard lock(d.mutex_);
    if (d.buckets_.find(t.bucket) == d.buckets_.end()) {
      fail(res, 404, "NoSuchBucket", "The specified bucket does not exist");
      return false;
    }
    return true;
  }

  // Hashes the body followed by the decimal size and keeps the first 32 lowercase hex characters,
  // quoted. With keep_bodies off the body is empty, so equal sizes give equal tags.
  std::string etag_of(const std::string& body, std::uint64_t size) {
    std::string digest;
    CryptoPP::SHA256 hash;
    CryptoPP::StringSource(body + std::to_string(size), true,
                           new CryptoPP::HashFilter(hash, new CryptoPP::HexEncoder(new CryptoPP::StringSink(digest), false)));
    return "\"" + digest.substr(0, 32) + "\"";
  }

  void put(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    Target t = parse_target(req.target);
    std::string body;
    std::uint64_t size = 0;
    if (!admit(req, res, t, &reader, body, size)) return;
    const std::string sse = req.get_header_value("x-amz-server-side-encryption");
    // The hold is taken before mutex_, so a held part blocks only its own request. held_ is raised
    // and announced for wait_for_held_parts, then the handler sleeps until release_parts.
    if (t.query.count("uploadId")) {
      std::unique_lock hold(d.hold_mutex_);
      ++d.held_;
      d.hold_changed_.notify_all();
      d.hold_changed_.wait(hold, [&] { return !d.holding_; });
    }
    std::lock_guard lock(d.mutex_);
    auto& bucket = d.buckets_[t.bucket];
    if (t.query.count("uploadId")) {
      auto upload = d.uploads_.find(t.query.at("uploadId"));
      if (upload == d.uploads_.end()) return fail(res, 404, "NoSuchUpload", "The specified upload does not exist.");
      // A missing partNumber reads as 0, and sending the same number again replaces the earlier
      // part and its ETag.
      const int number = std::atoi(t.query["partNumber"].c_str());
      const std::string etag = etag_of(body, size);
      upload->second.parts[number] = {etag, StoredObject{body, size, ""}};
      res.set_header("ETag", etag);
      return;
    }
    // The refusal comes after the body has been read and the signature checked, and leaves no
    // object behind.
    if (sse == "AES256" && bucket.refuse_aes256) return fail(res, 403, "AccessDenied", "Access Denied");
    bucket.objects[t.key] = StoredObject{body, size, sse};
    res.set_header("ETag", etag_of(body, size));
  }

  void post(const httplib::Request& req, httplib::Response& res) {
    Target t = parse_target(req.target);
    std::string body;
    std::uint64_t size = 0;
    if (!admit(req, res, t, nullptr, body, size)) return;
    std::lock_guard lock(d.mutex_);
    if (t.query.count("uploads")) {
      const std::string sse = req.get_header_value("x-amz-server-side-encryption");
      if (sse == "AES256" && d.buckets_[t.bucket].refuse_aes256)
        return fail(res, 403, "AccessDenied", "Access Denied");
      // The id contains '+', '/' and '=', which a client has to percent-encode in a query string;
      // parse_target decodes %XX but leaves a bare '+' as is.
      const std::string id = "upload-" + std::to_string(d.next_upload_++) + "~+/=";
      d.uploads_[id] = {t.bucket, t.key, sse, {}};
      ++d.started_;
      res.set_content("<?xml version=\"1.0\" encoding=\"UTF-8\"?><InitiateMultipartUploadResult><Bucket>" +
                          xml_escape(t.bucket) + "</Bucket><Key>" + xml_escape(t.key) + "</Key><UploadId>" +
                          xml_escape(id) + "</UploadId></InitiateMultipartUploadResult>",
                      "application/xml");
      return;
    }
    auto upload = d.uploads_.find(t.query["uploadId"]);
    if (upload == d.uploads_.end()) return fail(res, 404, "NoSuchUpload", "The specified upload does not exist.");
    pugi::xml_document doc;
    if (!doc.load_string(body.c_str())) return fail(res, 400, "MalformedXML", "The XML you provided was not well-formed");
    StoredObject whole{"", 0, upload->second.encryption};
    int last = 0;
    // Listed parts must rise strictly and match their stored ETag, but gaps are allowed. Listing 1
    // and 3 out of stored parts 1, 2 and 3 concatenates parts 1 and 3 only, and the upload is
    // still erased on success.
    for (auto part : doc.child("CompleteMultipartUpload").children("Part")) {
      const int number = part.child("PartNumber").text().as_int();
      auto stored = upload->second.parts.find(number);
      // The order check comes before the lookup result is used, so a repeated number reports
      // InvalidPartOrder even when that part exists.
      if (number <= last) return fail(res, 400, "InvalidPartOrder", "The list of parts was not in ascending order.");
      if (stored == upload->second.parts.end() || stored->second.first != part.child("ETag").text().get())
        return fail(res, 400, "InvalidPart", "One or more of the specified parts could not be found.");
      whole.data += stored->second.second.data;
      whole.size += stored->second.second.size;
      last = number;
    }
    // An empty list leaves last at 0 and is refused, so the object is never replaced by nothing.
    if (last == 0) return fail(res, 400, "MalformedXML", "No parts were listed");
    d.buckets_[t.bucket].objects[t.key] = whole;
    d.uploads_.erase(upload);
    // The object has already been stored and the upload erased when the override body is sent
    // instead of the result document.
    if (d.complete_answer_) return res.set_content(*d.complete_answer_, "application/xml");
    res.set_content("<CompleteMultipartUploadResult><Key>" + xml_escape(t.key) + "</Key></CompleteMultipartUploadResult>",
                    "application/xml");
  }

  void del(const httplib::Request& req, httplib::Response& res) {
    Target t = parse_target(req.target);
    std::string body;
    std::uint64_t size = 0;
    if (!admit(req, res, t, nullptr, body, size)) return;
    std::lock_guard lock(d.mutex_);
    if (t.query.count("uploadId")) {
      // Aborting an unknown upload answers 404; deleting an object always ends 204, whether the
      // key existed or not.
      if (d.uploads_.erase(t.query["uploadId"]) == 0)
        return fail(res, 404, "NoSuchUpload", "The specified upload does not exist.");
      ++d.aborted_;
    } else {
      d.buckets_[t.bucket].objects.erase(t.key);
    }
    res.status = 204;
  }

  void get(const httplib::Request& req, httplib::Response& res) {
    Target t = parse_target(req.target);
    std::string body;
    std::uint64_t size = 0;
    if (!admit(req, res, t, nullptr, body, size)) return;
    std::lock_guard lock(d.mutex_);
    auto& bucket = d.buckets_[t.bucket];
    // Subresources are answered only on the bucket itself; with a key, ?encryption or ?lifecycle
    // falls through to an object read.
    if (t.key.empty() && t.query.count("encryption")) {
      if (!bucket.encryption_xml)
        return fail(res, 404, "ServerSideEncryptionConfigurationNotFoundError",
                    "The server side encryption configuration was not found");
      return res.set_content(*bucket.encryption_xml, "application/xml");
    }
    if (t.key.empty() && t.query.count("lifecycle")) {
      if (!bucket.lifecycle_xml)
        return fail(res, 404, "NoSuchLifecycleConfiguration", "The lifecycle configuration does not exist");
      res.set_header("x-amz-transition-default-minimum-object-size", "all_storage_classes_128K");
      return res.set_content(*bucket.lifecycle_xml, "application/xml");
    }
    if (t.key.empty()) return list(res, bucket, t);
    auto found = bucket.objects.find(t.key);
    if (found == bucket.objects.end()) return fail(res, 404, "NoSuchKey", "The specified key does not exist.");
    // hold_mutex_ is locked here while mutex_ is still held, whereas put waits on it before taking
    // mutex_. The content provider runs after this handler returns, when both locks are released.
    std::lock_guard hold(d.hold_mutex_);
    if (d.stalling_) {
      // Headers and half the body go out; then the connection stays open and silent.
      auto data = std::make_shared<std::string>(found->second.data);
      auto started = std::make_shared<bool>(false);
      res.set_content_provider(data->size(), "binary/octet-stream",
                               [this, data, started](size_t, size_t, httplib::DataSink& sink) {
                                 // The first call sends half the body, e.g. 5 of 11 bytes. The
                                 // next call counts itself in stalled_, sleeps until
                                 // release_downloads, then returns false, so the response ends
                                 // short of its declared length.
                                 if (!*started) {
                                   *started = true;
                                   sink.write(data->data(), data->size() / 2);
                                   return true;
                                 }
                                 std::unique_lock wait(d.hold_mutex_);
                                 ++d.stalled_;
                                 d.hold_changed_.notify_all();
                                 d.hold_changed_.wait(wait, [&] { return !d.stalling_; });
                                 return false;
                               });
      return;
    }
    res.set_content(found->second.data, "binary/octet-stream");
  }

  // Serves only ListObjectsV2 over the sorted key map, so pages are stable. Example: page_size 2
  // with keys a, b and c under the prefix lists a and b, with IsTruncated true and token
  // "token=2"; the next call skips two matches and lists c.
  void list(httplib::Response& res, const S3Double::Bucket& bucket, const Target& t) {
    if (t.query.count("list-type") == 0 || t.query.at("list-type") != "2")
      return fail(res, 400, "InvalidArgument", "only ListObjectsV2 is served here");
    const std::string prefix = t.query.count("prefix") ? t.query.at("prefix") : "";
    const bool url = t.query.count("encoding-type") && t.query.at("encoding-type") == "url";
    size_t start = 0;
    // The token is the literal "token=" followed by the number of matching keys to skip; substr(6)
    // drops that prefix.
    if (t.query.count("continuation-token")) start = std::stoul(t.query.at("continuation-token").substr(6));
    std::ostringstream xml;
    xml << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult><Name>" << xml_escape(t.bucket) << "</Name>";
    if (url) xml << "<EncodingType>url</EncodingType>";
    size_t index = 0, shown = 0;
    bool more = false;
    for (const auto& [key, object] : bucket.objects) {
      if (key.rfind(prefix, 0) != 0) continue;
      if (index++ < start) continue;
      // Reaching page_size with one more matching key left marks the page truncated; that extra
      // key is not emitted.
      if (shown == static_cast<size_t>(d.options_.page_size)) {
        more = true;
        break;
      }
      xml << "<Contents><Key>" << xml_escape(url ? encode_key(key) : key) << "</Key><Size>" << object.size
          << "</Size></Contents>";
      ++shown;
    }
    xml << "<KeyCount>" << shown << "</KeyCount><IsTruncated>" << (more ? "true" : "false") << "</IsTruncated>";
    if (more) xml << "<NextContinuationToken>token=" << (start + shown) << "</NextContinuationToken>";
    xml << "</ListBucketResult>";
    res.set_content(xml.str(), "application/xml");
  }
};

// TLS is chosen by the certificate path alone. The handler pool size comes from options, and body
// length is unlimited so large uploads are not refused.
S3Double::S3Double(Options options)
    : options_(std::move(options)),
      server_(options_.tls_cert_file.empty()
                  ? std::make_unique<httplib::Server>()
                  : std::make_unique<httplib::SSLServer>(options_.tls_cert_file.c_str(),
                                                         options_.tls_key_file.c_str())) {
  const int threads = options_.threads;
  server_->new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
  server_->set_tcp_nodelay(true);
  server_->set_keep_alive_max_count(1000);
  server_->set_payload_max_length(static_cast<size_t>(-1));
  auto handlers = std::make_shared<Handlers>(Handlers{*this});
  server_->Put(".*", [handlers](const httplib::Request& req, httplib::Response& res,
                                const httplib::ContentReader& reader) { handlers->put(req, res, reader); });
  server_->Post(".*", [handlers](const httplib::Request& req, httplib::Response& res) { handlers->post(req, res); });
  server_->Delete(".*", [handlers](const httplib::Request& req, httplib::Response& res) { handlers->del(req, res); });
  server_->Get(".*", [handlers](const httplib::Request& req, httplib::Response& res) { handlers->get(req, res); });
  // Binds to a free loopback port chosen by the system and keeps it for port() and endpoint().
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() does nothing until the accept loop runs: wait for it, or a quick test could end first
  // and wait for ever in the destructor.
  while (!server_->is_running()) std::this_thread::yield();
}

// Releasing both pauses first wakes any handler waiting on hold_changed_, so no request stays
// blocked while the server stops.
S3Double::~S3Double() {
  release_downloads();
  release_parts();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

void S3Double::record(const std::string& line) {
  std::lock_guard lock(mutex_);
  journal_.push_back(line);
}

void S3Double::create_bucket(const std::string& bucket) {
  std::lock_guard lock(mutex_);
  buckets_[bucket];
}

void S3Double::put(const std::string& bucket, const std::string& key, const std::string& data) {
  std::lock_guard lock(mutex_);
  buckets_[bucket].objects[key] = StoredObject{data, data.size(), ""};
}

std::optional<StoredObject> S3Double::object(const std::string& bucket, const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto b = buckets_.find(bucket);
  if (b == buckets_.end()) return std::nullopt;
  auto o = b->second.objects.find(key);
  if (o == b->second.objects.end()) return std::nullopt;
  return o->second;
}

std::vector<std::string> S3Double::keys(const std::string& bucket) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  auto b = buckets_.find(bucket);
  if (b != buckets_.end())
    for (const auto& [k, v] : b->second.objects) out.push_back(k);
  return out;
}

void S3Double::refuse_aes256(const std::string& bucket) {
  std::lock_guard lock(mutex_);
  buckets_[bucket].refuse_aes256 = true;
}

void S3Double::set_encryption(const std::string& bucket, const std::string& xml) {
  std::lock_guard lock(mutex_);
  buckets_[bucket].encryption_xml = xml;
}

void S3Double::set_lifecycle(const std::string& bucket, const std::string& xml) {
  std::lock_guard lock(mutex_);
  buckets_[bucket].lifecycle_xml = xml;
}

// Overwrites any remaining count rather than adding to it.
void S3Double::throttle_next(int requests) { throttle_ = requests; }

void S3Double::hold_parts() {
  std::lock_guard lock(hold_mutex_);
  holding_ = true;
}

// Returns false if fewer than count parts were held within 60 seconds.
bool S3Double::wait_for_held_parts(int count) {
  std::unique_lock lock(hold_mutex_);
  return hold_changed_.wait_for(lock, std::chrono::seconds(60), [&] { return held_ >= count; });
}

// Also called from the destructor. held_ is not reset, so later waits count every part held since
// the double began.
void S3Double::release_parts() {
  std::lock_guard lock(hold_mutex_);
  holding_ = false;
  hold_changed_.notify_all();
}

void S3Double::stall_downloads() {
  std::lock_guard lock(hold_mutex_);
  stalling_ = true;
}

bool S3Double::wait_for_stalled_downloads(int count) {
  std::unique_lock lock(hold_mutex_);
  return hold_changed_.wait_for(lock, std::chrono::seconds(60), [&] { return stalled_ >= count; });
}

void S3Double::release_downloads() {
  std::lock_guard lock(hold_mutex_);
  stalling_ = false;
  hold_changed_.notify_all();
}

void S3Double::complete_answer(const std::string& body) {
  std::lock_guard lock(mutex_);
  complete_answer_ = body;
}

// Counts uploads that were started and neither completed nor aborted.
int S3Double::multipart_open() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(uploads_.size());
}

std::vector<std::string> S3Double::journal() const {
  std::lock_guard lock(mutex_);
  return journal_;
}

}  // namespace s3fake
