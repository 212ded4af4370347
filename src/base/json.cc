#include "base/json.h"

#include "base/codec.h"
#include "base/namebytes.h"

#include <sstream>

namespace th {

// Strings reach JSON mostly as file names and paths: bytes that are not UTF-8 take the
// reversible form of base/namebytes.h, so that a client can give the path back.
std::string validUtf8(std::string_view s) { return escapeNameBytes(s); }

namespace {

// The same tree with every key and string in the form validUtf8 gives.
Json withValidStrings(const Json& j) {
  if (j.is_string()) return Json(validUtf8(j.get_ref<const std::string&>()));
  if (j.is_array()) {
    Json out = Json::array();
    for (const auto& e : j) out.push_back(withValidStrings(e));
    return out;
  }
  if (j.is_object()) {
    Json out = Json::object();
    for (const auto& [k, e] : j.items()) out[validUtf8(k)] = withValidStrings(e);
    return out;
  }
  return j;
}

}  // namespace

std::string dumpJson(const Json& j, int indent) {
  std::string raw;
  try {
    raw = j.dump(indent, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::type_error&) {
    // Bytes that are not UTF-8 are written as every other encoder of ours writes them.
    raw = withValidStrings(j).dump(indent, ' ', false, Json::error_handler_t::replace);
  }
  std::string out;
  out.reserve(raw.size() + 16);
  for (size_t i = 0; i < raw.size(); i++) {
    char c = raw[i];
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' && (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else out += c;
  }
  return out;
}

bool jsonDepthOK(std::string_view text, int maxDepth) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (inString) {
      if (c == '\\') i++;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') inString = true;
    else if (c == '[' || c == '{') {
      if (++depth > maxDepth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      depth--;
    }
  }
  return true;
}

Json parseJson(std::string_view text) {
  if (!jsonDepthOK(text)) throw JsonTooDeep();
  return Json::parse(text.begin(), text.end());
}

Json parseJsonFirst(std::string_view text) {
  if (!jsonDepthOK(text)) throw JsonTooDeep();
  // The stream reader stops after the first complete value.
  std::istringstream in{std::string(text)};
  Json out;
  in >> out;
  return out;
}

std::string jstr(const Json& m, std::string_view key) {
  if (!m.is_object()) return "";
  auto it = m.find(key);
  return it != m.end() && it->is_string() ? it->get<std::string>() : "";
}
bool jbool(const Json& m, std::string_view key) {
  if (!m.is_object()) return false;
  auto it = m.find(key);
  return it != m.end() && it->is_boolean() && it->get<bool>();
}
double jnum(const Json& m, std::string_view key) {
  if (!m.is_object()) return 0;
  auto it = m.find(key);
  return it != m.end() && it->is_number() ? it->get<double>() : 0;
}
int64_t jint(const Json& m, std::string_view key) {
  double d = jnum(m, key);
  if (d >= 9.2e18 || d <= -9.2e18) return 0;
  return (int64_t)d;
}
std::vector<std::string> jstrs(const Json& m, std::string_view key) {
  std::vector<std::string> out;
  if (!m.is_object()) return out;
  auto it = m.find(key);
  if (it == m.end() || !it->is_array()) return out;
  for (auto& e : *it)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

std::string bytesToB64(const std::string& b) { return b64Encode(b); }
bool bytesFromB64(const std::string& t, std::string& out) {
  auto d = b64Decode(t);
  if (!d) return false;
  out = std::move(*d);
  return true;
}

namespace detail {
void typeError(const char* want, const Json& got) {
  throw JsonTypeError(std::string("json: cannot read ") + got.type_name() + " as " + want);
}
}  // namespace detail

}  // namespace th
