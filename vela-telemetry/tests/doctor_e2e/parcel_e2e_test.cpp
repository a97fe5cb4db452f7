// `vela-doctor parcel status` against the built-in catalog URL, end to end: a network namespace
// of its own where the catalog's host name points at loopback, an HTTPS server there with a
// certificate from a test CA, and that CA as the system's whole trust store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "doctor/constants.hpp"
#include "testkit/env.hpp"
#include "testkit/mount_ns.hpp"
#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Passed to the script as its third argument; the CA file chosen by `run_check` is bind-mounted
// over this path, so the check finds only that CA where it looks for trusted roots.
constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

// The host of a URL "https://host/...".
std::string host_of(const std::string& url) {
  const auto start = url.find("://") + 3;
  return url.substr(start, url.find('/', start) - start);
}

std::string path_of(const std::string& url) { return url.substr(url.find('/', url.find("://") + 3)); }

void run_or_fail(const std::vector<std::string>& argv) {
  const auto r = testkit::run(argv);
  ASSERT_EQ(r.exit_code, 0) << argv[0] << " " << argv[1] << ": " << r.err;
}

// A CA and, signed by it, a certificate for `host`.
void make_certificates(const testkit::TempDir& dir, const std::string& ca, const std::string& host) {
  // `d` ends in '/', so each file name below is appended to it directly.
  const std::string d = dir.path().string() + "/";
  // A self-signed CA with an unencrypted P-256 key, written as <ca>.key and <ca>.pem and valid for
  // two days.
  run_or_fail({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
               "-keyout", d + ca + ".key", "-out", d + ca + ".pem", "-subj", "/CN=" + ca, "-days", "2"});
  // The server key and a signing request whose subject CN is `host`.
  run_or_fail({"/usr/bin/openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
               d + "server.key", "-out", d + "server.csr", "-subj", "/CN=" + host});
  // Gives the server certificate a DNS subjectAltName for `host`, the field that TLS host name
  // verification matches against.
  dir.write("san.cnf", "subjectAltName=DNS:" + host + "\n");
  // Signs the request with the CA. Every call writes the same server.key, server.pem and san.cnf
  // names, so the last call decides which certificate the server presents.
  run_or_fail({"/usr/bin/openssl", "x509", "-req", "-in", d + "server.csr", "-CA", d + ca + ".pem", "-CAkey", d + ca + ".key",
               "-CAcreateserial", "-out", d + "server.pem", "-days", "2", "-extfile", d + "san.cnf"});
}

constexpr const char* kServer = R"PY(
import http.server, json, ssl, sys
folder, catalog_path = sys.argv[1], sys.argv[2]
catalog = open(folder + "/catalog.json", "rb").read()
class Handler(http.server.BaseHTTPRequestHandler):
    def answer(self, body):
        with open(folder + "/requests", "a") as log:
            log.write(self.command + " " + self.path + "\n")
        status = 200 if self.path == catalog_path or self.path.endswith("/ok.parcel") else 404
        self.send_response(status)
        self.send_header("Content-Length", str(len(catalog)))
        self.end_headers()
        if body:
            self.wfile.write(catalog)
    def do_GET(self): self.answer(True)
    def do_HEAD(self): self.answer(False)
    def log_message(self, *args): pass
server = http.server.HTTPServer(("127.0.0.1", 443), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(folder + "/server.pem", folder + "/server.key")
server.socket = context.wrap_socket(server.socket, server_side=True)
open(folder + "/ready", "w").close()
server.serve_forever()
)PY";

// Inside the new namespaces: loopback up, the host name and trust store laid over, the server
// started, the check run; the script's arguments are the test's own paths.
constexpr const char* kInside = R"SH(set -e
ip link set lo up
mount --bind "$1" /etc/hosts
mount --bind "$2" "$3"
/usr/bin/python3 "$4/server.py" "$4" "$5" &
server=$!
trap 'kill $server' EXIT
tries=0
until [ -e "$4/ready" ]; do
  tries=$((tries + 1)); [ $tries -lt 400 ] || exit 90
  sleep 0.05
done
status=0
"$6" parcel status || status=$?
exit $status
)SH";

// Each test gets its own temp dir. `run_check` fills it with the hosts file, server script and
// catalog, then runs the whole scenario under `unshare`.
class ParcelE2e : public ::testing::Test {
 protected:
  // `trusted_ca` is a file name in `dir`; inside the namespace its contents stand at the system
  // bundle path.
  testkit::RunResult run_check(const std::string& trusted_ca) {
    const std::string host = host_of(vela::doctor::IMAGE_CATALOG_URL);
    // Maps the catalog's real host name to loopback. Bound over /etc/hosts inside, this lets the
    // check use the built-in URL unchanged and still reach the local server.
    dir.write("hosts", "127.0.0.1 localhost " + host + "\n");
    dir.write("server.py", kServer);
    const std::string base = "https://" + host;
    // One image with the default id. Its qm repo URL ends in ok.parcel, which the server answers
    // with 200, and its stack URL ends in gone.parcel, which gets 404. Both URLs use the catalog's
    // host, so the same server answers them.
    dir.write("catalog.json", R"({"images": {"orvex-images": [{"uuid": ")" + std::string(vela::doctor::DEFAULT_IMAGE_ID) +
                                  R"(", "os_type": "redhat8", "repo": {"redhat8": ")" + base + R"(/qm/ok.parcel"},
        "stack-details": {"repo": {"stack": {"redhat8": ")" + base + R"(/orvex/gone.parcel"}}}}]}})");
    testkit::RunOptions options;
    options.env["VELA_TELEMETRY_LOGGER_DIR"] = (dir / "log").string();
    testkit::clear_proxy_environment(options);
    fs::create_directories(dir / "log");
    // `-m -n` gives new mount and network namespaces. "sh" becomes $0 of the script, and the
    // following six values are $1..$6: hosts file, trusted CA, bundle path, temp dir, catalog path
    // and the vela-doctor binary. The script exits with the check's status, or with 90 if the
    // server is not ready after 400 waits of 0.05 s (20 s).
    return testkit::run({"/usr/bin/unshare", "-m", "-n", "--", "/bin/sh", "-c", kInside, "sh", (dir / "hosts").string(),
                         (dir / trusted_ca).string(), kSystemBundle, dir.path().string(),
                         path_of(vela::doctor::IMAGE_CATALOG_URL), testkit::bin("vela-doctor").string()},
                        options);
  }

  testkit::TempDir dir{"parcel-e2e"};
};

TEST_F(ParcelE2e, BuiltInCatalogOverVerifiedTls) {
  TESTKIT_REQUIRE_MOUNT_NS();
  // A certificate for the catalog's real host, signed by test-ca.
  make_certificates(dir, "test-ca", host_of(vela::doctor::IMAGE_CATALOG_URL));
  // test-ca is also the trust store here, so the handshake verifies.
  const auto r = run_check("test-ca.pem");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("ORVEX parcel URL"));
  // The stack parcel got 404 and must show as NOK. The regex allows any padding around the table's
  // '|' separator.
  EXPECT_THAT(r.out, testing::ContainsRegex("orvex/gone.parcel *\\| *\033\\[91m\\[NOK\\]"));
  EXPECT_THAT(r.out, testing::ContainsRegex("qm/ok.parcel *\\| *\033\\[92m\\[OK\\]"));
  // The exact request log: one GET for the catalog, then one HEAD per parcel URL, stack before qm,
  // and nothing else.
  EXPECT_EQ(testkit::read_file(dir / "requests"), "GET " + path_of(vela::doctor::IMAGE_CATALOG_URL) +
                                                      "\nHEAD /orvex/gone.parcel\nHEAD /qm/ok.parcel\n");
}

TEST_F(ParcelE2e, CatalogFromAnUntrustedCertificateIsRefused) {
  TESTKIT_REQUIRE_MOUNT_NS();
  // Only the CA file of this first run is kept. Its server certificate, for a name nobody uses, is
  // overwritten by the next call.
  make_certificates(dir, "other-ca", "unused.invalid");
  fs::rename(dir / "other-ca.pem", dir / "untrusted.pem");
  // The server ends up with a valid certificate for the right host, signed by test-ca. The CA the
  // check trusts is other-ca, so the chain is the only thing that fails.
  make_certificates(dir, "test-ca", host_of(vela::doctor::IMAGE_CATALOG_URL));
  const auto r = run_check("untrusted.pem");
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  // "[END parcel checks]" directly after the message shows that no parcel rows were printed.
  EXPECT_THAT(r.out, HasSubstr(std::string("Failed to download image catalog. Please make sure that you can reach "
                                           "this URL: ") + vela::doctor::IMAGE_CATALOG_URL + "\n[END parcel checks]\n"));
  // A missing requests file means the server never read a request, so the connection ended before
  // any HTTP was sent.
  EXPECT_FALSE(fs::exists(dir / "requests")) << "the server was asked although it could not be trusted";
}

}  // namespace
