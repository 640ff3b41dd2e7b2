#pragma once
// Errors are values: a message plus a chain of context causes. Nothing is thrown across module
// boundaries; libraries that throw are wrapped where they are called.

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace zephrun_routing {

class Error {
 public:
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  // Wraps this error in an outer context: the context becomes the message and the old
  // message becomes the first cause ("open global graph x" over "Failed to open ...").
  Error context(std::string outer) && {
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
  }
  // Adds an innermost cause (for example the operating-system error below a file failure).
  Error caused_by(std::string inner) && {
    chain_.push_back(std::move(inner));
    return std::move(*this);
  }

  // The error's own message.
  const std::string& display() const { return chain_.front(); }
  // Message and causes joined with ": ", outermost first.
  std::string alternate() const;
  // The causes below the message, outermost first.
  std::vector<std::string> causes() const { return {chain_.begin() + 1, chain_.end()}; }
  // The start-up report: "Error: " line, then the "Caused by:" block when there are causes.
  std::string report() const;

 private:
  std::vector<std::string> chain_;  // [message, cause 0, cause 1, ...]
};

// An operating-system error as an Error: "No such file or directory (os error 2)".
Error os_error(int errnum);

// Either a value or an Error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const& { assert(!ok()); return std::get<1>(v_); }
  Error&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

  // On error, wraps it in an outer context message; a value passes through.
  Result context(std::string outer) && {
    if (ok()) return std::move(*this);
    return std::move(std::get<1>(v_)).context(std::move(outer));
  }

 private:
  std::variant<T, Error> v_;
};

// A result without a value.
struct Ok {};
using Status = Result<Ok>;

}  // namespace zephrun_routing
