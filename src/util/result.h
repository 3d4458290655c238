// Errors as values. An Error carries the Russian text the user may see, and an optional code that
// names a sentinel (a kind of failure callers test for) and survives wrapping.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tw {

class Error {
 public:
  explicit Error(std::string text, std::string code = {})
      : text_(std::move(text)), code_(std::move(code)) {}

  const std::string& text() const noexcept { return text_; }
  // The sentinel this error descends from, empty for a plain error.
  const std::string& code() const noexcept { return code_; }
  bool is(std::string_view code) const noexcept { return !code_.empty() && code_ == code; }

  // "context: inner text"; the code of the inner error is kept.
  Error wrap(std::string_view context) const {
    std::string t;
    t.reserve(context.size() + 2 + text_.size());
    t.append(context).append(": ").append(text_);
    return Error(std::move(t), code_);
  }

  bool operator==(const Error& o) const noexcept { return text_ == o.text_ && code_ == o.code_; }

 private:
  std::string text_;
  std::string code_;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T valueOr(T fallback) const& { return ok() ? std::get<0>(v_) : std::move(fallback); }

  const Error& error() const& {
    assert(!ok());
    return std::get<1>(v_);
  }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : e_(std::move(error)) {}  // NOLINT

  bool ok() const noexcept { return !e_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }
  // The error; a status that holds none answers an error with no text and no code.
  const Error& error() const& {
    static const Error none{std::string()};
    return e_ ? *e_ : none;
  }

 private:
  std::optional<Error> e_;
};

using Status = Result<void>;

inline Status okStatus() {
  return {};
}

}  // namespace tw

// Returns the error of a Status or Result expression from the enclosing function.
#define TW_TRY(expr)                               \
  do {                                             \
    auto&& tw_try_r_ = (expr);                     \
    if (!tw_try_r_.ok()) return tw_try_r_.error(); \
  } while (0)
