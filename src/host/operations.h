// The operations the page calls by name. An operation takes its arguments as a JSON array in
// its own order and answers a JSON value or an error. bind() turns a plain C++ function into
// one: each argument is read from the array by its C++ type, a missing, extra or mistyped
// argument refuses the call, and the function's answer is written back as JSON.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "ojson/ojson.h"
#include "util/context.h"
#include "util/result.h"

namespace tw::host {

using Args = ojson::Array;
// The context ends when the program quits.
using Handler = std::function<Result<ojson::Value>(const Context&, const Args&)>;

// The texts of a refused call; the name is the operation's.
Error errUnknownOperation(std::string_view name);
Error errBadArguments(std::string_view name);
Error errBrokenOperation(std::string_view name, std::string_view what);

// Argument readers, one per C++ type an operation may take; false when the JSON value is not of
// that type. Integers must be written as integers that fit.
bool ReadArg(const ojson::Value& v, std::string& out);
bool ReadArg(const ojson::Value& v, bool& out);
bool ReadArg(const ojson::Value& v, int64_t& out);
bool ReadArg(const ojson::Value& v, int& out);
bool ReadArg(const ojson::Value& v, double& out);
bool ReadArg(const ojson::Value& v, ojson::Value& out);
bool ReadArg(const ojson::Value& v, ojson::Array& out);
bool ReadArg(const ojson::Value& v, ojson::Object& out);
bool ReadArg(const ojson::Value& v, std::vector<std::string>& out);
bool ReadArg(const ojson::Value& v, std::map<std::string, std::string>& out);

// The shortest text that reads back to the number; null for one JSON cannot hold (NaN, inf).
ojson::Value numberValue(double d);

namespace detail {

template <class... A>
struct ArgList {
  static constexpr bool takesContext = false;
  using values = std::tuple<std::decay_t<A>...>;
};
template <class... A>
struct ArgList<const Context&, A...> {
  static constexpr bool takesContext = true;
  using values = std::tuple<std::decay_t<A>...>;
};

// The answer and the arguments of a lambda or another function object.
template <class T>
struct Signature : Signature<decltype(&T::operator())> {};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...) const> : ArgList<A...> {
  using result = R;
};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...)> : Signature<R (C::*)(A...) const> {};

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {};

// An answer as JSON: numbers of every C++ kind, and whatever an ojson::Value is made from.
template <class T>
ojson::Value toValue(T&& v) {
  using D = std::decay_t<T>;
  if constexpr (std::is_floating_point_v<D>) {
    return numberValue(static_cast<double>(v));
  } else if constexpr (std::is_integral_v<D> && !std::is_same_v<D, bool>) {
    if constexpr (std::is_signed_v<D>) {
      return ojson::Value(static_cast<int64_t>(v));
    } else {
      return ojson::Value(static_cast<uint64_t>(v));
    }
  } else {
    return ojson::Value(std::forward<T>(v));
  }
}

// Calls the function and writes its answer, whatever form it takes, as Result<ojson::Value>.
template <class R, class Call>
Result<ojson::Value> answer(Call&& call) {
  if constexpr (std::is_void_v<R>) {
    call();
    return ojson::Value();
  } else if constexpr (std::is_same_v<R, Status>) {
    Status s = call();
    if (!s.ok()) return s.error();
    return ojson::Value();
  } else if constexpr (IsResult<R>::value) {
    R r = call();
    if (!r.ok()) return r.error();
    return toValue(std::move(r).value());
  } else {
    return toValue(call());
  }
}

}  // namespace detail

class Operations {
 public:
  // An operation that reads its arguments itself.
  void add(std::string name, Handler handler);
  // fn takes, optionally, a const Context& first, then its arguments; it answers void, Status,
  // Result<T> or T, where T is anything an ojson::Value is made from.
  template <class F>
  void bind(std::string name, F fn);

  // Puts a step in front of a bound operation, which keeps its name and argument count: around
  // gets the operation's handler and answers the one that runs in its place.
  void wrap(std::string_view name, const std::function<Handler(Handler)>& around);

  const Handler* find(std::string_view name) const;
  std::vector<std::string> names() const;
  // How many arguments an operation made by bind() takes; nothing for one added as a handler.
  std::optional<size_t> argCount(std::string_view name) const;

 private:
  std::map<std::string, Handler, std::less<>> handlers_;
  std::map<std::string, size_t, std::less<>> counts_;
};

template <class F>
void Operations::bind(std::string name, F fn) {
  using Sig = detail::Signature<F>;
  using Values = typename Sig::values;
  constexpr size_t count = std::tuple_size_v<Values>;
  add(name,
      [name, fn = std::move(fn)](const Context& ctx,
                                 const Args& args) mutable -> Result<ojson::Value> {
        if (args.size() != count) return errBadArguments(name);
        Values values;
        const bool read = [&]<size_t... I>(std::index_sequence<I...>) {
          return (ReadArg(args[I], std::get<I>(values)) && ...);
        }
        (std::make_index_sequence<count>());
        if (!read) return errBadArguments(name);
        return detail::answer<typename Sig::result>([&]() -> decltype(auto) {
          return std::apply(
              [&](auto&&... a) -> decltype(auto) {
                if constexpr (Sig::takesContext) {
                  return fn(ctx, std::move(a)...);
                } else {
                  return fn(std::move(a)...);
                }
              },
              values);
        });
      });
  counts_.insert_or_assign(std::move(name), count);
}

}  // namespace tw::host
