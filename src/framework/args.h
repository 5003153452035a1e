#pragma once
// Decoding of command arguments from the call's JSON object. Each argument kind
// has an `ArgKind<T>` that either yields the value or describes the mismatch the
// way the page sees it ("invalid type: string \"22\", expected u16"). Optional
// kinds (`std::optional<T>`) read an absent key and null as "no value".
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "framework/json.h"

namespace plovrin::args {

// How the value of a JSON kind is named in a mismatch.
inline std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    case Json::value_t::number_float: {
      double d = v.get<double>();
      std::string s = Json(d).dump();
      if (std::isfinite(d) && s.find_first_of(".eE") == std::string::npos) s += ".0";
      return "floating point `" + s + "`";
    }
    case Json::value_t::string:
      return "string " + v.dump();
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

inline Error invalid_type(const Json& v, const char* expected) {
  return fail("invalid type: " + describe(v) + ", expected " + expected);
}

template <class T>
struct ArgKind;  // static Result<T> decode(const Json&)

template <>
struct ArgKind<std::string> {
  static Result<std::string> decode(const Json& v) {
    if (!v.is_string()) return invalid_type(v, "a string");
    return v.get<std::string>();
  }
};

template <>
struct ArgKind<bool> {
  static Result<bool> decode(const Json& v) {
    if (!v.is_boolean()) return invalid_type(v, "a boolean");
    return v.get<bool>();
  }
};

// Integers of a fixed width: a fraction, a sign where none fits, or a value
// past the width are refused.
template <class I, const char* Name>
struct IntegerKind {
  static Result<I> decode(const Json& v) {
    if (v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0)) {
      uint64_t u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<I>::max()))
        return fail("invalid value: " + describe(v) + ", expected " + Name);
      return static_cast<I>(u);
    }
    if (v.is_number_integer()) {
      int64_t s = v.get<int64_t>();
      if (!std::numeric_limits<I>::is_signed ||
          s < static_cast<int64_t>(std::numeric_limits<I>::min()))
        return fail("invalid value: " + describe(v) + ", expected " + Name);
      return static_cast<I>(s);
    }
    return invalid_type(v, Name);
  }
};

inline constexpr char kU16[] = "u16";
inline constexpr char kU32[] = "u32";
inline constexpr char kI32[] = "i32";
template <>
struct ArgKind<uint16_t> : IntegerKind<uint16_t, kU16> {};
template <>
struct ArgKind<uint32_t> : IntegerKind<uint32_t, kU32> {};
template <>
struct ArgKind<int32_t> : IntegerKind<int32_t, kI32> {};

template <>
struct ArgKind<std::vector<std::string>> {
  static Result<std::vector<std::string>> decode(const Json& v) {
    if (!v.is_array()) return invalid_type(v, "a sequence");
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const auto& item : v) {
      if (!item.is_string()) return invalid_type(item, "a string");
      out.push_back(item.get<std::string>());
    }
    return out;
  }
};

// An absent key or null is "no value"; anything else must decode as T.
template <class T>
struct ArgKind<std::optional<T>> {
  static constexpr bool optional = true;
  static Result<std::optional<T>> decode(const Json& v) {
    if (v.is_null()) return std::optional<T>{};
    auto inner = ArgKind<T>::decode(v);
    if (!inner) return fail(inner.error());
    return std::optional<T>(std::move(*inner));
  }
};

template <class T>
concept OptionalKind = requires {
  ArgKind<T>::optional;
};

}  // namespace plovrin::args
