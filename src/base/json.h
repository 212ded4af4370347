#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

// JSON helpers. Records describe their fields once, through a visitor:
//
//   struct Fav { std::string Name, Path, Key;
//     template <class V> void visit(V& v) { v("name", Name); v("path", Path); v("key", Key, kOmitEmpty); } };
//
// toJson/fromJson then follow the encoding rules the stored files use: fields in declared
// order, maps in sorted key order, empty lists and maps and absent records as null, fields
// flagged kOmitEmpty left out when false, zero, empty text or an empty list or map.
// A record with a `Json extra;` member keeps keys it does not know and writes them back.
namespace th {

using Json = nlohmann::ordered_json;

enum FieldFlags : unsigned {
  kOmitEmpty = 1,   // leave the key out when the value is empty
  kEmptyArray = 2,  // write an empty list as [] rather than null
};

// Raw bytes, written in JSON as standard base64 (as the stored files keep them).
struct Bytes {
  std::string b;
  bool operator==(const Bytes&) const = default;
};
std::string bytesToB64(const std::string& b);
bool bytesFromB64(const std::string& t, std::string& out);

struct JsonTypeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Encodes compactly (indent < 0) or indented, the way the server's stored files and replies
// are written: invalid UTF-8 takes the form validUtf8 gives, '<' '>' '&' U+2028 U+2029 are escaped.
std::string dumpJson(const Json& j, int indent = -1);
// The deepest nesting of arrays and objects any decoder accepts. Deeper input is refused
// before anything is built: copying or freeing a deeper tree recurses once per level.
constexpr int kJsonMaxDepth = 64;
struct JsonTooDeep : std::runtime_error {
  JsonTooDeep() : std::runtime_error("json: nesting deeper than 64 levels") {}
};
// Whether arrays and objects in `text` nest at most `maxDepth` levels (strings are skipped).
bool jsonDepthOK(std::string_view text, int maxDepth = kJsonMaxDepth);
// Parses; throws Json::parse_error on bad input and JsonTooDeep on too deep nesting.
Json parseJson(std::string_view text);
// Parses the first JSON value of `text` and ignores what follows it; throws as parseJson.
Json parseJsonFirst(std::string_view text);
// Bytes that are not UTF-8 (file names) in escapeNameBytes' reversible form (base/namebytes.h).
std::string validUtf8(std::string_view s);

// ---- request-map reads: a missing key or a value of the wrong kind reads as empty ----
std::string jstr(const Json& m, std::string_view key);
bool jbool(const Json& m, std::string_view key);
double jnum(const Json& m, std::string_view key);
int64_t jint(const Json& m, std::string_view key);
std::vector<std::string> jstrs(const Json& m, std::string_view key);

// ---- record encoding ----
template <class T>
concept JsonRecord = requires(T& t) { t.visit(std::declval<struct JsonProbe&>()); };
struct JsonProbe {
  template <class F>
  void operator()(const char*, F&, unsigned = 0) {}
};
template <class T>
concept HasExtra = requires(T& t) { { t.extra } -> std::convertible_to<Json&>; };

template <class T> struct IsVector : std::false_type {};
template <class T, class A> struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T> struct IsMap : std::false_type {};
template <class V, class C, class A> struct IsMap<std::map<std::string, V, C, A>> : std::true_type {};
template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
bool jsonEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) return !v;
  else if constexpr (std::is_arithmetic_v<T>) return v == 0;
  else if constexpr (std::is_same_v<T, std::string>) return v.empty();
  else if constexpr (std::is_same_v<T, Bytes>) return v.b.empty();
  else if constexpr (IsVector<T>::value || IsMap<T>::value) return v.empty();
  else if constexpr (IsOptional<T>::value) return !v.has_value();
  else if constexpr (std::is_same_v<T, Json>)
    return v.is_null() || ((v.is_object() || v.is_array() || v.is_string()) && v.empty()) ||
           (v.is_boolean() && !v.template get<bool>()) || (v.is_number() && v.template get<double>() == 0);
  else return false;  // records are never empty
}

template <class T> Json toJson(const T& v, unsigned flags = 0);
template <class T> void fromJson(const Json& j, T& v);

namespace detail {
struct Writer {
  Json& out;
  template <class F>
  void operator()(const char* key, const F& v, unsigned flags = 0) {
    if ((flags & kOmitEmpty) && jsonEmpty(v)) return;
    out[key] = toJson(v, flags);
  }
};
struct Reader {
  const Json& in;
  std::vector<std::string_view>* seen;
  template <class F>
  void operator()(const char* key, F& v, unsigned = 0) {
    if (seen) seen->push_back(key);
    auto it = in.find(key);
    if (it == in.end() || it->is_null()) return;
    fromJson(*it, v);
  }
};
[[noreturn]] void typeError(const char* want, const Json& got);
}  // namespace detail

template <class T>
Json toJson(const T& v, unsigned flags) {
  if constexpr (std::is_same_v<T, Json>) {
    return v;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return Json(validUtf8(v));
  } else if constexpr (std::is_same_v<T, Bytes>) {
    return Json(bytesToB64(v.b));
  } else if constexpr (std::is_same_v<T, bool> || std::is_arithmetic_v<T>) {
    return Json(v);
  } else if constexpr (IsOptional<T>::value) {
    return v ? toJson(*v) : Json(nullptr);
  } else if constexpr (IsVector<T>::value) {
    if (v.empty()) return (flags & kEmptyArray) ? Json::array() : Json(nullptr);
    Json a = Json::array();
    for (auto& e : v) a.push_back(toJson(e));
    return a;
  } else if constexpr (IsMap<T>::value) {
    if (v.empty()) return Json(nullptr);
    Json o = Json::object();
    for (auto& [k, e] : v) o[validUtf8(k)] = toJson(e);
    return o;
  } else {
    static_assert(JsonRecord<T>, "type has no JSON encoding");
    Json o = Json::object();
    detail::Writer w{o};
    const_cast<T&>(v).visit(w);
    if constexpr (HasExtra<T>) {
      if (v.extra.is_object())
        for (auto& [k, e] : v.extra.items())
          if (!o.contains(k)) o[k] = e;
    }
    return o;
  }
}

// Strict decoding of stored records: a value of the wrong kind throws JsonTypeError;
// null leaves the default.
template <class T>
void fromJson(const Json& j, T& v) {
  if (j.is_null()) return;
  if constexpr (std::is_same_v<T, Json>) {
    v = j;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) detail::typeError("string", j);
    v = j.get<std::string>();
  } else if constexpr (std::is_same_v<T, Bytes>) {
    if (!j.is_string() || !bytesFromB64(j.get<std::string>(), v.b)) detail::typeError("base64", j);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) detail::typeError("bool", j);
    v = j.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    if (!j.is_number()) detail::typeError("number", j);
    if (j.is_number_float()) {
      double d = j.get<double>();
      if (d != (double)(T)d) detail::typeError("integer", j);
      v = (T)d;
    } else {
      v = j.get<T>();
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!j.is_number()) detail::typeError("number", j);
    v = j.get<T>();
  } else if constexpr (IsOptional<T>::value) {
    typename T::value_type inner{};
    fromJson(j, inner);
    v = std::move(inner);
  } else if constexpr (IsVector<T>::value) {
    if (!j.is_array()) detail::typeError("array", j);
    v.clear();
    for (auto& e : j) {
      // A null entry in a list of records is an absent record: it is dropped.
      if constexpr (JsonRecord<typename T::value_type>)
        if (e.is_null()) continue;
      typename T::value_type x{};
      fromJson(e, x);
      v.push_back(std::move(x));
    }
  } else if constexpr (IsMap<T>::value) {
    if (!j.is_object()) detail::typeError("object", j);
    v.clear();
    for (auto& [k, e] : j.items()) {
      typename T::mapped_type x{};
      fromJson(e, x);
      v[k] = std::move(x);
    }
  } else {
    static_assert(JsonRecord<T>, "type has no JSON decoding");
    if (!j.is_object()) detail::typeError("object", j);
    if constexpr (HasExtra<T>) {
      std::vector<std::string_view> seen;
      detail::Reader r{j, &seen};
      v.visit(r);
      v.extra = Json::object();
      for (auto& [k, e] : j.items())
        if (std::find(seen.begin(), seen.end(), k) == seen.end()) v.extra[k] = e;
      if (v.extra.empty()) v.extra = Json();
    } else {
      detail::Reader r{j, nullptr};
      v.visit(r);
    }
  }
}

}  // namespace th
