#pragma once
// The one way an operation reports failure: a Result<T> holds either a value or one line of
// error text (the text the user or the log sees, unchanged); Result<void> is an operation
// that gives nothing back on success.
//
//   Result<int> parse(std::string_view s) {
//     if (s.empty()) return fail("empty");
//     return 42;
//   }
//   Result<void> apply() {
//     JUV_TRY(check());                 // returns check()'s failure from apply()
//     JUV_TRY_ASSIGN(n, parse("x"));    // declares n = the value, or returns the failure
//     use(n);
//     return {};                        // success
//   }
//
// Exceptions are kept for parsing JSON only; everything else returns a Result.
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace juv {

// A failure on its way into a Result of any type.
struct Failure {
  std::string text;
};

inline Failure fail(std::string text) { return Failure{std::move(text)}; }

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Failure failure) : v_(std::in_place_index<1>, std::move(failure.text)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const std::string& error() const { return std::get<1>(v_); }
  // The failure again, to hand on from a function of another Result type.
  Failure failure() const { return Failure{error()}; }

 private:
  std::variant<T, std::string> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Failure failure) : error_(std::move(failure.text)) {}

  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }

  const std::string& error() const { return *error_; }
  Failure failure() const { return Failure{*error_}; }

 private:
  std::optional<std::string> error_;
};

// The error text, or nullopt on success (handy in test expectations and logs).
template <typename T>
std::optional<std::string> error_of(const Result<T>& r) {
  if (r.ok()) return std::nullopt;
  return r.error();
}

}  // namespace juv

// Returns the failure of `expr` (any Result) from the enclosing function.
#define JUV_TRY(expr)                                                \
  do {                                                               \
    if (auto juv_try_result_ = (expr); !juv_try_result_.ok())        \
      return ::juv::Failure{juv_try_result_.error()};                \
  } while (0)

#define JUV_TRY_CONCAT_(a, b) a##b
#define JUV_TRY_NAME_(a, b) JUV_TRY_CONCAT_(a, b)

// Declares `name` holding the value of `expr` (a Result<T>), or returns its failure.
#define JUV_TRY_ASSIGN(name, expr)                                                   \
  auto JUV_TRY_NAME_(juv_try_value_, __LINE__) = (expr);                             \
  if (!JUV_TRY_NAME_(juv_try_value_, __LINE__).ok())                                 \
    return ::juv::Failure{JUV_TRY_NAME_(juv_try_value_, __LINE__).error()};          \
  auto name = std::move(JUV_TRY_NAME_(juv_try_value_, __LINE__)).value()
