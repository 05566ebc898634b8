#pragma once
// A value or a failure: every step hands its failure back as a value, never as an exception.
// Result<void> is a step that only succeeds or fails. Neither may be ignored by the caller.
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace karvelo {

// What went wrong, in the words the caller passes on.
struct Failure {
  std::string text;
  bool operator==(const Failure&) const = default;
};

// `E` is Failure unless a caller must tell failures apart; every failure type has a `text`.
template <class T, class E = Failure>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(E failure) : v_(std::in_place_index<1>, std::move(failure)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const E& failure() const { return std::get<1>(v_); }
  const std::string& error() const { return failure().text; }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;  // success
  Result(E failure) : failure_(std::move(failure)) {}

  bool ok() const { return !failure_.has_value(); }
  explicit operator bool() const { return ok(); }

  const E& failure() const { return *failure_; }
  const std::string& error() const { return failure_->text; }

 private:
  std::optional<E> failure_;
};

}  // namespace karvelo
