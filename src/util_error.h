// The one error value of the program and the Result that carries a value or
// an error, with the two early-return macros that chain them, and the words
// of the system's error numbers that its messages end with.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace drelk {

// Success (Error::success(), also what Error() makes) or an error with a
// message that may wrap a cause, whose message then ends its own.
class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string message);

  // The value of every operation that succeeded.
  static Error success() { return Error(); }

  // "context: cause", keeping cause reachable for is() and errnum().
  static Error wrap(std::string_view context, const Error& cause);
  // "op path: reason" for a failed system call with error number err, the
  // path as messages show one (showPath).
  static Error fromErrno(std::string_view op, std::string_view path, int err);
  // "op old new: reason", for symlink and rename.
  static Error fromErrno(std::string_view op, std::string_view oldPath, std::string_view newPath,
                         int err);

  bool ok() const { return rep_ == nullptr; }
  // Empty for success.
  const std::string& message() const;
  // True when this error is target itself (by identity) or wraps it.
  bool is(const Error& target) const;
  // The error number this error carries or wraps; 0 when none.
  int errnum() const;

 private:
  struct Rep {
    std::string message;
    int errnum = 0;
    std::shared_ptr<const Rep> cause;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  // "op shown: reason".
  static Error systemFailure(std::string_view op, const std::string& shown, int err);
  std::shared_ptr<const Rep> rep_;
};

// The system's description of the error number err, in the lower case of
// messages ("No such file or directory" becomes "no such file or directory").
std::string describeErrno(int err);

// Ends the process on a programming error: a value asked of a failed Result.
[[noreturn]] void valueOfFailedResult(const Error& error);

// A value or an error; the value exists only on success, and asking a failed
// Result for it ends the process rather than hand out a made-up value.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}     // NOLINT: implicit by design
  Result(Error error) : error_(std::move(error)) {  // NOLINT
    if (error_.ok()) error_ = Error("a result holds neither a value nor an error");
  }
  bool ok() const { return value_.has_value(); }
  const Error& error() const { return error_; }
  T& value() {
    if (!value_) valueOfFailedResult(error_);
    return *value_;
  }
  const T& value() const {
    if (!value_) valueOfFailedResult(error_);
    return *value_;
  }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::optional<T> value_;
  Error error_;
};

#define DRELK_CONCAT_INNER(a, b) a##b
#define DRELK_CONCAT(a, b) DRELK_CONCAT_INNER(a, b)

// Returns the error of an Error-valued expression.
#define TRY(expr)                                                                    \
  do {                                                                               \
    ::drelk::Error DRELK_CONCAT(tryErr, __LINE__) = (expr);                          \
    if (!DRELK_CONCAT(tryErr, __LINE__).ok()) return DRELK_CONCAT(tryErr, __LINE__); \
  } while (0)

// `TRY_ASSIGN(auto x, f());` declares x from a Result, or returns its error.
#define TRY_ASSIGN(lhs, expr) TRY_ASSIGN_IMPL(DRELK_CONCAT(tryRes, __LINE__), lhs, expr)
#define TRY_ASSIGN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                    \
  if (!tmp.ok()) return tmp.error();    \
  lhs = std::move(tmp.value())

}  // namespace drelk
