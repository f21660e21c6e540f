// Errors travel as values next to results; configuration failures are exceptions.
// All types here are plain values, safe to copy between threads.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace chanweave {

// An error value: empty means success. Its message is the text logged and returned.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::make_shared<const std::string>(std::move(message))) {}

  explicit operator bool() const { return message_ != nullptr; }
  const std::string& message() const {
    static const std::string none;
    return message_ ? *message_ : none;
  }

  // The system's text for errno, lower-case first letter as is usual for error messages.
  static Error fromErrno(int err);
  // The end of a stream.
  static Error eof() { return Error("EOF"); }

 private:
  std::shared_ptr<const std::string> message_;
};

// A result next to its error: callers look at err first and use value only when it is empty.
template <typename T>
struct Result {
  T value{};
  Error err;

  Result() = default;
  Result(T v) : value(std::move(v)) {}  // NOLINT: implicit by design
  Result(Error e) : err(std::move(e)) {}  // NOLINT
  explicit operator bool() const { return !err; }
};

// A missing or wrongly typed configuration key, or a value reader's refusal. It travels up to
// the nearest handler: fatal at start-up, a 500 answer on the HTTP path.
class ConfigFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace chanweave

template <>
struct fmt::formatter<chanweave::Error> : fmt::formatter<std::string_view> {
  auto format(const chanweave::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
