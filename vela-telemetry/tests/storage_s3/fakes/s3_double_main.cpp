// The S3 test double as a program: prints its port, serves until SIGINT or SIGTERM.
//   s3-double [--discard-bodies] [--bucket NAME]... [--key ACCESS:SECRET]
#include <csignal>
#include <cstring>
#include <iostream>
#include <string>
#include <unistd.h>

#include "s3_double.hpp"

// Only the last --key is used, because each one replaces the whole list. The access key is the
// text before the first colon and the secret is the text after it. The session token is left
// empty, so none is required. With no colon, find returns npos and colon + 1 wraps to 0, so "AKID"
// becomes both the access key and the secret.
int main(int argc, char** argv) {
  s3fake::Options options;
  std::vector<std::string> buckets;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--discard-bodies") {
      options.keep_bodies = false;
    } else if (arg == "--bucket" && i + 1 < argc) {
      buckets.emplace_back(argv[++i]);
    } else if (arg == "--key" && i + 1 < argc) {
      const std::string pair = argv[++i];
      const auto colon = pair.find(':');
      options.keys = {{pair.substr(0, colon), pair.substr(colon + 1), ""}};
    } else if (arg == "--region" && i + 1 < argc) {
      options.region = argv[++i];
    } else {
      std::cerr << "usage: s3-double [--discard-bodies] [--region R] [--bucket NAME]... [--key ACCESS:SECRET]\n";
      return 2;
    }
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // SIGINT and SIGTERM are blocked before the server is built, so any thread started afterwards
  // inherits the mask. The signals then wait as pending for sigwait below instead of ending the
  // process.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  s3fake::S3Double server(options);
  for (const auto& bucket : buckets) server.create_bucket(bucket);
  // The port is written first and flushed by endl, so a parent process can read it before
  // connecting.
  std::cout << server.port() << std::endl;
  int received = 0;
  // Blocks until one of the two signals arrives; returning then destroys the server.
  sigwait(&signals, &received);
  return 0;
}
