/*
 * Writes an index in two steps: the entries are gathered as a JSON list, then a python3 one-liner
 * repacks that list as msgpack into index.gob.
 */
#include "support/indexseed.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/json.h"

namespace th::test {

namespace {

// Single-quotes a word for the shell; a quote inside closes, escapes and reopens, so it's becomes
// 'it'\''s'.
std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

void seedIndex(const std::string& data, const std::vector<Seed>& seeds) {
  namespace fs = std::filesystem;
  Json list = Json::array();
  for (const Seed& s : seeds) {
    struct stat st {};
    const std::string& real = s.from.empty() ? s.path : s.from;
    // A failed ASSERT returns from this function only; the caller runs on unless it checks for the
    // fatal failure.
    ASSERT_EQ(::stat(real.c_str(), &st), 0) << real;
    list.push_back({{"Path", s.path}, {"Name", fs::path(s.path).filename().string()}, {"Kind", "image"},
                    {"Size", int64_t(st.st_size)}, {"MTime", int64_t(st.st_mtim.tv_sec)}, {"Caption", s.caption},
                    {"Tags", "tag"}, {"CapTry", 7}, {"CapBy", "cloud"}});
    // Applied last, so a key of the same name replaces the default set above.
    if (s.more.is_object())
      for (auto& [k, v] : s.more.items()) list.back()[k] = v;
  }
  fs::create_directories(data + "/index");
  // The unnamed stream is closed at the end of this statement, so python finds the whole file.
  std::ofstream(data + "/index/seed.json") << list.dump();
  const std::string cmd =
      "/usr/bin/python3 -c 'import sys,json,msgpack; "
      "open(sys.argv[2],\"wb\").write(msgpack.packb(json.load(open(sys.argv[1]))))' " +
      quoted(data + "/index/seed.json") + " " + quoted(data + "/index/index.gob");
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

}  // namespace th::test
