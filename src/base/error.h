// Error and Result<T>: the value types every lower layer returns instead of printing or exiting.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace kedo {

// What kind of failure an Error is, for the callers that act on it; the message stays the words
// shown. An error made from another one's message is kOther unless it passes the kind on.
enum class ErrorKind {
  kOther,
  kNotFound,    // a file or directory that does not exist (ENOENT)
  kExists,      // a file or directory that exists already (EEXIST)
  kPermission,  // the system refused the access (EACCES, EPERM)
  kCorrupt,     // stored data that cannot be read as what it should be
  kTransport,   // an HTTP request failed on the way: no answer was read (see http::Client)
};

// An Error is empty on success and carries a message and a kind on failure. It converts to true
// when it holds a failure, so `if (Error err = f()) ...` reads naturally.
class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kOther)
      : failed_(true), kind_(kind), message_(std::move(message)) {}

  explicit operator bool() const { return failed_; }
  bool ok() const { return !failed_; }
  const std::string& message() const { return message_; }
  // kOther for success.
  ErrorKind kind() const { return kind_; }

 private:
  bool failed_ = false;
  ErrorKind kind_ = ErrorKind::kOther;
  std::string message_;
};

// A Result holds either a T or an Error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return v_.index() == 0; }
  const T& value() const& { return std::get<0>(v_); }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const Error& error() const {
    static const Error kNone;
    return ok() ? kNone : std::get<1>(v_);
  }

 private:
  std::variant<T, Error> v_;
};

}  // namespace kedo
