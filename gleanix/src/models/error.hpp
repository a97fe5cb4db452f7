#pragma once
// Error values. gleanix hands failures back as values up to the collect action, which prints
// the text and sets the exit status; nothing below it throws on purpose.
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace gleanix::models {

struct Error {
  std::string message;
};

// An operation that only succeeds or fails: no value means success. Dropping one unread is a
// compile warning, so no failure goes unnoticed.
class [[nodiscard]] MaybeError : public std::optional<Error> {
 public:
  using std::optional<Error>::optional;
  MaybeError() = default;
  MaybeError(std::optional<Error> other) : std::optional<Error>(std::move(other)) {}  // NOLINT: implicit on purpose
};

// A value or the error that prevented it.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::move(value)) {}      // NOLINT: implicit on purpose
  Result(Error error) : state_(std::move(error)) {}  // NOLINT: implicit on purpose

  bool ok() const { return std::holds_alternative<T>(state_); }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<T>(state_); }
  const T& value() const& { return std::get<T>(state_); }
  T&& value() && { return std::get<T>(std::move(state_)); }
  const Error& error() const { return std::get<Error>(state_); }

 private:
  std::variant<T, Error> state_;
};

// "op path: reason" for a failed system call, reason in lower case ("stat /x: no such file
// or directory"), the way errors naming a path read throughout the program.
std::string SystemErrorText(const std::string& op, const std::string& path, int errnum);

}  // namespace gleanix::models
