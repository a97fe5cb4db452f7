// Driver for bench/transport.bench.sh: a loopback server and the client side of each figure,
// run through the program's HTTP transport.
//   transport-bench serve                 prints the port, serves until standard input closes
//   transport-bench get URL COUNT         COUNT sequential GETs on one transport
//   transport-bench download URL FILE     streams the answer into FILE
//   transport-bench upload FILE URL       streams FILE as a PUT body
#include <httplib.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "utils/http_transport.hpp"

namespace http = vela::utils::http;

namespace {

int serve() {
  httplib::Server server;
  server.set_tcp_nodelay(true);
  server.set_keep_alive_max_count(1000000);
  server.Get("/small", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{\"status\":\"OK\"}", "application/json");
  });
  server.Get("/big", [](const httplib::Request& req, httplib::Response& res) {
    const std::size_t size = std::stoull(req.get_param_value("size"));
    res.set_content_provider(size, "application/octet-stream",
                             [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               static const std::string chunk(256 * 1024, '\0');
                               sink.write(chunk.data(), std::min(length, chunk.size()));
                               return true;
                             });
  });
  server.Put("/sink", [](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& reader) {
    std::size_t received = 0;
    reader([&](const char*, std::size_t length) {
      received += length;
      return true;
    });
    res.set_content(std::to_string(received), "text/plain");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread listener([&] { server.listen_after_bind(); });
  std::cout << port << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
  }
  server.stop();
  listener.join();
  return 0;
}

int check(const http::Response& response) {
  if (response.status / 100 == 2) return 0;
  std::cerr << "status " << response.status << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  try {
    if (mode == "serve") return serve();
    http::Transport transport;
    http::Request request;
    if (mode == "get" && argc == 4) {
      request.url = argv[2];
      for (long i = std::stol(argv[3]); i > 0; --i) {
        if (check(transport.perform(request)) != 0) return 1;
      }
      return 0;
    }
    if (mode == "download" && argc == 4) {
      request.url = argv[2];
      request.response_file = argv[3];
      return check(transport.perform(request));
    }
    if (mode == "upload" && argc == 4) {
      request.method = "PUT";
      request.body_file = argv[2];
      request.url = argv[3];
      return check(transport.perform(request));
    }
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  std::cerr << "usage: transport-bench serve | get URL COUNT | download URL FILE | upload FILE URL\n";
  return 2;
}
