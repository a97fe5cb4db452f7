/*
 * Wraps dlopen, dlsym and dlclose: the constructor loads eagerly or throws LibraryUnavailable with
 * dlerror's text, address_of looks up one symbol, and the destructor unloads unless keep_loaded
 * cleared the handle.
 */
#include "utils/shared_library.hpp"

#include <dlfcn.h>

namespace vela::utils {

SharedLibrary::SharedLibrary(const std::string& file, const std::string& purpose) : file_(file) {
  // RTLD_LOCAL: the library's own dependencies stay out of the global symbol namespace.
  handle_ = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* reason = dlerror();
    throw LibraryUnavailable("cannot load " + purpose + " (" + file + "): " +
                             (reason != nullptr ? reason : "unknown reason"));
  }
}

SharedLibrary::~SharedLibrary() {
  if (handle_ != nullptr) dlclose(handle_);
}

void* SharedLibrary::address_of(const char* symbol) const {
  void* address = dlsym(handle_, symbol);
  // A null address counts as a missing symbol, and the message names both the file and the symbol.
  if (address == nullptr) throw LibraryUnavailable("cannot use " + file_ + ": it has no " + symbol);
  return address;
}

}  // namespace vela::utils
