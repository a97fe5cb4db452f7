/*
 * Reads the node's host name. When the name has no dot, it finds the qualified form by a forward
 * lookup and then a reverse lookup of the first address returned.
 */
#include "utils/host_name.hpp"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <stdexcept>

#include <fmt/format.h>

namespace vela::utils {

std::string qualified_host_name(const std::string& system_name) {
  if (system_name.find('.') != std::string::npos) return system_name;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(system_name.c_str(), nullptr, &hints, &found);
  if (rc != 0 || !found)
    throw std::runtime_error(fmt::format("Cannot resolve host name '{}': {}", system_name, ::gai_strerror(rc)));
  char name[NI_MAXHOST];
  // NI_NAMEREQD makes getnameinfo fail instead of returning the numeric address, so a success
  // always yields a name.
  rc = ::getnameinfo(found->ai_addr, found->ai_addrlen, name, sizeof name, nullptr, 0, NI_NAMEREQD);
  ::freeaddrinfo(found);
  if (rc != 0)
    throw std::runtime_error(fmt::format("Cannot look up the name of host '{}': {}", system_name, ::gai_strerror(rc)));
  return name;
}

std::string host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  // One byte less than the buffer is passed, so the zero-filled last byte ends the string even if
  // gethostname truncates.
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}

std::string qualified_host_name() { return qualified_host_name(host_name()); }

}  // namespace vela::utils
