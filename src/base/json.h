#pragma once
// JSON in the system's own form: "<", ">" and "&" escaped, shortest round-trip numbers, records
// encoded in their declared member order. Records list their members once, for both directions:
//
//   struct Login {
//     std::string username, password;
//     static constexpr auto jsonMembers() {
//       return std::tuple{json::member("username", &Login::username),
//                         json::member("password", &Login::password)};
//     }
//   };
#include <boost/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace nolt::base::json {

using boost::json::array;
using boost::json::object;
using boost::json::value;

// Compact encoding.
std::string encode(const value& v);
// Indented encoding: `indent` per level, no newline at the end.
std::string encodeIndented(const value& v, std::string_view indent = "  ");

// Exactly one JSON value, optionally surrounded by white space. A syntax error names the line and
// column (in characters, from 1) where it was found.
Result<value> parse(std::string_view text);

template <class T, class M>
struct Member {
  std::string_view name;
  M T::*ptr;
  bool omitEmpty;
};

template <class T, class M>
constexpr Member<T, M> member(std::string_view name, M T::*ptr, bool omitEmpty = false) {
  return {name, ptr, omitEmpty};
}
template <class T, class M>
constexpr Member<T, M> optionalMember(std::string_view name, M T::*ptr) {
  return {name, ptr, true};
}

template <class T>
concept Record = requires { T::jsonMembers(); };

// What to do with object members that the target record does not define.
enum class Unknown { refuse, ignore };

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class T>
struct IsMap<std::map<std::string, T>> : std::true_type {};

// Where a value lies in the document being decoded, kept as a chain on the stack and written out
// only for an error: accounts[1].password.
struct Path {
  const Path* parent = nullptr;
  std::string_view name;  // a member name, or empty for an array item
  std::size_t index = 0;
};
std::string describe(const Path* where);

// "json: wrong type for \"accounts[1].password\": want a string".
Error typeError(const Path* where, std::string_view want);

template <class T>
bool isEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) return !v;
  else if constexpr (std::is_arithmetic_v<T>) return v == T{};
  else if constexpr (std::is_same_v<T, std::string>) return v.empty();
  else if constexpr (IsOptional<T>::value) return !v.has_value();
  else if constexpr (IsVector<T>::value || IsMap<T>::value) return v.empty();
  else if constexpr (std::is_same_v<T, value>) return v.is_null();
  else return false;
}

}  // namespace detail

template <class T>
value toValue(const T& v);

template <class T>
Result<void> fromValue(const value& in, T& out, Unknown unknown, const detail::Path* where = nullptr);

template <class T>
value toValue(const T& v) {
  if constexpr (std::is_same_v<T, value>) {
    return v;
  } else if constexpr (std::is_same_v<T, object>) {
    return value(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    return value(v);
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_signed_v<T>) return value(static_cast<int64_t>(v));
    else return value(static_cast<uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    return value(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, std::string>) {
    return value(v);
  } else if constexpr (detail::IsOptional<T>::value) {
    return v ? toValue(*v) : value(nullptr);
  } else if constexpr (detail::IsVector<T>::value) {
    array a;
    a.reserve(v.size());
    for (const auto& item : v) a.push_back(toValue(item));
    return a;
  } else if constexpr (detail::IsMap<T>::value) {
    object o;  // std::map iterates in byte order of the keys
    for (const auto& [k, item] : v) o[k] = toValue(item);
    return o;
  } else {
    static_assert(Record<T>, "type has no JSON form");
    object o;
    std::apply(
        [&](const auto&... m) {
          ((m.omitEmpty && detail::isEmpty(v.*(m.ptr)) ? void()
                                                       : void(o[m.name] = toValue(v.*(m.ptr)))),
           ...);
        },
        T::jsonMembers());
    return o;
  }
}

template <class T>
Result<void> fromValue(const value& in, T& out, Unknown unknown, const detail::Path* where) {
  using detail::typeError;
  if constexpr (std::is_same_v<T, value>) {
    out = in;
  } else if constexpr (detail::IsOptional<T>::value) {
    if (in.is_null()) {
      out.reset();
    } else {
      typename T::value_type inner{};
      if (auto r = fromValue(in, inner, unknown, where); !r) return r;
      out = std::move(inner);
    }
  } else if (in.is_null()) {
    // null leaves the target as it was
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!in.is_bool()) return fail(typeError(where, "true or false"));
    out = in.get_bool();
  } else if constexpr (std::is_integral_v<T>) {
    constexpr std::string_view want = std::is_signed_v<T> ? "a whole number" : "a whole number of at least 0";
    if (in.is_int64()) {
      int64_t n = in.get_int64();
      if (!std::in_range<T>(n)) return fail(typeError(where, want));
      out = static_cast<T>(n);
    } else if (in.is_uint64()) {
      uint64_t n = in.get_uint64();
      if (!std::in_range<T>(n)) return fail(typeError(where, want));
      out = static_cast<T>(n);
    } else {
      return fail(typeError(where, want));
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!in.is_number()) return fail(typeError(where, "a number"));
    out = static_cast<T>(in.to_number<double>());
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!in.is_string()) return fail(typeError(where, "a string"));
    out = std::string(in.get_string());
  } else if constexpr (detail::IsVector<T>::value) {
    if (!in.is_array()) return fail(typeError(where, "a list"));
    out.clear();
    for (const auto& item : in.get_array()) {
      typename T::value_type v{};
      const detail::Path at{where, {}, out.size()};
      if (auto r = fromValue(item, v, unknown, &at); !r) return r;
      out.push_back(std::move(v));
    }
  } else if constexpr (detail::IsMap<T>::value) {
    if (!in.is_object()) return fail(typeError(where, "an object"));
    out.clear();
    for (const auto& kv : in.get_object()) {
      typename T::mapped_type v{};
      const detail::Path at{where, kv.key()};
      if (auto r = fromValue(kv.value(), v, unknown, &at); !r) return r;
      out[std::string(kv.key())] = std::move(v);
    }
  } else {
    static_assert(Record<T>, "type has no JSON form");
    if (!in.is_object()) return fail(typeError(where, "an object"));
    constexpr auto members = T::jsonMembers();
    for (const auto& kv : in.get_object()) {
      bool known = false;
      Result<void> r;
      const detail::Path at{where, kv.key()};
      std::apply(
          [&](const auto&... m) {
            ((!known && m.name == std::string_view(kv.key())
                  ? (known = true, r = fromValue(kv.value(), out.*(m.ptr), unknown, &at), 0)
                  : 0),
             ...);
          },
          members);
      if (!r) return r;
      if (!known && unknown == Unknown::refuse)
        return failText("json: unknown field \"" + detail::describe(&at) + "\"");
    }
  }
  return {};
}

// One JSON value decoded into a record.
template <class T>
Result<T> decode(std::string_view text, Unknown unknown) {
  auto v = parse(text);
  if (!v) return fail(v.error());
  T out{};
  if (auto r = fromValue(*v, out, unknown); !r) return fail(r.error());
  return out;
}

template <class T>
std::string encodeRecord(const T& v) {
  return encode(toValue(v));
}

}  // namespace nolt::base::json
