#pragma once
// Shared libraries loaded on first use instead of at start. The program is started very often
// for short jobs (--version, usage errors, local checks); libraries that only some commands
// need, and that pull in dozens of others, are loaded by those commands when they need them.

#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

namespace vela::utils {

// The shared library could not be loaded, or lacks a function the program calls.
class LibraryUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A library kept loaded for the rest of the process.
class SharedLibrary {
 public:
  // `purpose` names the library for the user in error texts ("the HTTP client library").
  SharedLibrary(const std::string& file, const std::string& purpose);
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;
  ~SharedLibrary();

  // Stores the address of `symbol` into the function pointer `into`.
  template <typename Fn>
  void resolve(const char* symbol, Fn& into) const {
    into = reinterpret_cast<Fn>(address_of(symbol));
  }

  // The library stays loaded after this object is gone: the functions resolved from it are
  // kept in process-wide tables.
  void keep_loaded() { handle_ = nullptr; }

 private:
  void* address_of(const char* symbol) const;

  std::string file_;
  void* handle_ = nullptr;
};

// Runs `load` once per library table type and keeps its result for the process. A failure is
// remembered and thrown again on every later call: retrying cannot succeed within the same process.
template <typename Library, typename Load>
const Library& load_once(Load load) {
  static std::once_flag once;
  static std::optional<Library> loaded;
  static std::string failure;
  std::call_once(once, [&] {
    try {
      loaded = load();
    } catch (const LibraryUnavailable& e) {
      failure = e.what();
    }
  });
  if (!loaded) throw LibraryUnavailable(failure);
  return *loaded;
}

}  // namespace vela::utils
