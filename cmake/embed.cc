// Build tool: turns files into one C++ source of string views.
//
//   th_embed OUT.cc NAME=FILE ...     each FILE becomes `std::string_view NAME()` in th::embedded
//   th_embed OUT.cc NAME=page:FILE    FILE is a page template: a line that holds only
//                                     <!-- include: REL --> is replaced by the file REL
//                                     (relative to the template's folder), unchanged
//   th_embed OUT.cc NAME=gzip:...     the same bytes as one gzip member at level 9
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "base/codec.h"

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::cerr << "th_embed: cannot read " << path << "\n";
    std::exit(1);
  }
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t\r");
  return s.substr(a, b - a + 1);
}

std::string assemblePage(const std::string& path) {
  std::string dir = path.substr(0, path.rfind('/') + 1);
  std::string src = readFile(path), out;
  const std::string open = "<!-- include: ", close = " -->";
  size_t pos = 0;
  while (pos < src.size()) {
    size_t nl = src.find('\n', pos);
    size_t end = nl == std::string::npos ? src.size() : nl + 1;
    std::string line = trim(src.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
    if (line.size() > open.size() + close.size() && line.compare(0, open.size(), open) == 0 &&
        line.compare(line.size() - close.size(), close.size(), close) == 0) {
      std::string part = readFile(dir + line.substr(open.size(), line.size() - open.size() - close.size()));
      out += part;
      if (!part.empty() && part.back() != '\n' && nl != std::string::npos) out += '\n';
    } else {
      out.append(src, pos, end - pos);
    }
    pos = end;
  }
  return out;
}

// The bytes as adjacent string literals; octal escapes never run into a following digit.
void writeLiteral(std::ostream& o, const std::string& data) {
  o << "    \"";
  int col = 0;
  for (unsigned char c : data) {
    if (col >= 96) {
      o << "\"\n    \"";
      col = 0;
    }
    if (c == '\\' || c == '"') {
      o << '\\' << c;
      col += 2;
    } else if (c >= 0x20 && c < 0x7f && c != '?') {
      o << c;
      col++;
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      o << buf;
      col += 4;
    }
  }
  o << "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: th_embed OUT.cc NAME=[gzip:][page:]FILE ...\n";
    return 2;
  }
  std::ostringstream o;
  o << "// Made by th_embed at build time.\n#include <string_view>\n\nnamespace th::embedded {\n";
  for (int i = 2; i < argc; i++) {
    std::string arg = argv[i];
    size_t eq = arg.find('=');
    if (eq == std::string::npos) {
      std::cerr << "th_embed: bad item " << arg << "\n";
      return 2;
    }
    std::string name = arg.substr(0, eq), file = arg.substr(eq + 1);
    bool gz = file.rfind("gzip:", 0) == 0;
    if (gz) file = file.substr(5);
    std::string data = file.rfind("page:", 0) == 0 ? assemblePage(file.substr(5)) : readFile(file);
    if (gz) data = th::gzipEncode(data, 9);
    o << "\nstatic const char k_" << name << "[] =\n";
    writeLiteral(o, data);
    o << ";\nstd::string_view " << name << "() { return {k_" << name << ", " << data.size() << "}; }\n";
  }
  o << "\n}  // namespace th::embedded\n";
  std::string out = argv[1], tmp = out + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary);
    f << o.str();
    if (!f) {
      std::cerr << "th_embed: cannot write " << tmp << "\n";
      return 1;
    }
  }
  return std::rename(tmp.c_str(), out.c_str()) == 0 ? 0 : 1;
}
