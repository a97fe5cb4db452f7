// The ingestion double as a program, for benchmarks: makes its own CA and server certificate,
// registers one Ed25519 key, prints "<port> <ca.pem path>" and serves until standard input closes.
// With --count-only, records are checked for their signature and counted, not parsed nor kept, and
// "<records> <body bytes>" is printed at the end.
#include <iostream>
#include <string>

#include "../ingestion_double.hpp"

int main(int argc, char** argv) {
  const bool count_only = argc == 4 && std::string(argv[3]) == "--count-only";
  if (argc != 3 && !count_only) {
    std::cerr << "usage: ingestra-double-server ACCESS_KEY_ID ED25519_SEED_BASE64 [--count-only]\n";
    return 2;
  }
  ingestra_test::TestPki pki;
  ingestra_test::IngestionDouble service(pki);
  service.add_ed25519_key(argv[1], argv[2]);
  if (count_only) service.count_records_only();
  std::cout << service.port() << " " << pki.ca_cert.string() << std::endl;
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  if (count_only) std::cout << service.records_counted() << " " << service.bytes_counted() << std::endl;
  return service.bad_signatures() == 0 ? 0 : 1;
}
