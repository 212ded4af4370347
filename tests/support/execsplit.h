#pragma once
#include <sys/stat.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "base/process.h"

// Readers of start lines as their consumers split them, and the consumers' own validators, for
// tests that check that what the program writes comes back as the arguments it meant. Each
// reader throws on what its consumer would take for something else (a specifier, a variable, a
// field code, a command separator).
namespace th::test {

// An ExecStart value as systemd reads it: specifiers, then words with C escapes in and out of
// quotes, then "$$" for a dollar sign.
inline std::vector<std::string> splitUnitExec(const std::string& line) {
  std::string s;
  for (size_t i = 0; i < line.size(); i++) {
    if (line[i] != '%') {
      s += line[i];
      continue;
    }
    if (i + 1 < line.size() && line[i + 1] == '%') {
      s += '%';
      i++;
      continue;
    }
    throw std::runtime_error("specifier in " + line);
  }
  auto escaped = [](char c) -> char {
    switch (c) {
      case 'n': return '\n';
      case 't': return '\t';
      case '\\': case '"': case '\'': case ';': case ' ': return c;
      default: throw std::runtime_error(std::string("unknown escape \\") + c);
    }
  };
  std::vector<std::string> words;
  size_t i = 0;
  while (true) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) i++;
    if (i >= s.size()) break;
    std::string w;
    bool quotedAny = false;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t') {
      char c = s[i++];
      if (c == '\\') {
        if (i >= s.size()) throw std::runtime_error("trailing backslash");
        w += escaped(s[i++]);
      } else if (c == '"' || c == '\'') {
        quotedAny = true;
        while (true) {
          if (i >= s.size()) throw std::runtime_error("open quote in " + s);
          char d = s[i++];
          if (d == c) break;
          if (d == '\\' && c == '"') {
            if (i >= s.size()) throw std::runtime_error("trailing backslash");
            w += escaped(s[i++]);
          } else {
            w += d;
          }
        }
      } else {
        w += c;
      }
    }
    if (w == ";" && !quotedAny && s.compare(i - 2, 2, "\\;") != 0) throw std::runtime_error("command separator");
    std::string out;
    for (size_t k = 0; k < w.size(); k++) {
      if (w[k] != '$') {
        out += w[k];
      } else if (k + 1 < w.size() && w[k + 1] == '$') {
        out += '$';
        k++;
      } else if (!words.empty()) {
        throw std::runtime_error("variable in " + w);
      } else {
        out += '$';  // the program path is taken as it stands
      }
    }
    words.push_back(out);
  }
  return words;
}

// An Exec value of a desktop entry: the file's string escapes, then the Exec quoting, then "%%".
inline std::vector<std::string> splitDesktopExec(const std::string& value) {
  std::string s;
  for (size_t i = 0; i < value.size(); i++) {
    if (value[i] != '\\') {
      s += value[i];
      continue;
    }
    if (++i >= value.size()) throw std::runtime_error("trailing backslash");
    char c = value[i];
    s += c == 's' ? ' ' : c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c == '\\' ? '\\' : throw std::runtime_error("escape");
  }
  const std::string reserved = " \t\n\"'\\><~|&;$*?#()`";
  std::vector<std::string> words;
  size_t i = 0;
  while (true) {
    while (i < s.size() && s[i] == ' ') i++;
    if (i >= s.size()) break;
    std::string w;
    if (s[i] == '"') {
      for (i++;; i++) {
        if (i >= s.size()) throw std::runtime_error("open quote");
        if (s[i] == '"') break;
        if (s[i] == '\\') {
          char n = i + 1 < s.size() ? s[i + 1] : 0;
          if (n != '"' && n != '`' && n != '$' && n != '\\') throw std::runtime_error("bad escape in quotes");
          i++;
        }
        w += s[i];
      }
      i++;
      if (i < s.size() && s[i] != ' ') throw std::runtime_error("text after a quote");
    } else {
      while (i < s.size() && s[i] != ' ') {
        if (reserved.find(s[i]) != std::string::npos) throw std::runtime_error("reserved character unquoted");
        w += s[i++];
      }
    }
    std::string out;
    for (size_t k = 0; k < w.size(); k++) {
      if (w[k] != '%') {
        out += w[k];
        continue;
      }
      if (k + 1 < w.size() && w[k + 1] == '%') {
        out += '%';
        k++;
        continue;
      }
      throw std::runtime_error("field code in " + w);
    }
    words.push_back(out);
  }
  return words;
}

// systemd's own check of a user unit (the program path must exist and be executable), with a
// runtime folder of the test's own: "" when it passes and prints nothing, else what it said.
inline std::string systemdVerify(const std::string& unit, const std::string& runtimeDir) {
  ::mkdir(runtimeDir.c_str(), 0700);
  ProcSpec v;
  v.argv = {"systemd-analyze", "--user", "verify", unit};
  v.addEnv = {"XDG_RUNTIME_DIR=" + runtimeDir};
  v.captureOut = v.captureErr = true;
  ProcResult r = runProcess(v);
  return r.ok() && r.err.empty() ? "" : r.error + ": " + r.err;
}

// freedesktop's validator of a desktop entry: "" when it passes and prints nothing.
inline std::string desktopValidate(const std::string& entry) {
  ProcSpec d;
  d.argv = {"desktop-file-validate", entry};
  d.captureOut = d.captureErr = true;
  ProcResult r = runProcess(d);
  return r.ok() && r.out.empty() && r.err.empty() ? "" : r.error + ": " + r.out + r.err;
}

}  // namespace th::test
