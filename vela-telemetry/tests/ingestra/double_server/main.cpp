// The ingestion double as a program, for benchmarks: makes its own CA and server certificate,
// registers one Ed25519 key, prints "<port> <ca.pem path>" and serves until standard input closes.
#include <iostream>
#include <string>

#include "../ingestion_double.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: ingestra-double-server ACCESS_KEY_ID ED25519_SEED_BASE64\n";
    return 2;
  }
  ingestra_test::TestPki pki;
  ingestra_test::IngestionDouble service(pki);
  service.add_ed25519_key(argv[1], argv[2]);
  std::cout << service.port() << " " << pki.ca_cert.string() << std::endl;
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  return service.bad_signatures() == 0 ? 0 : 1;
}
