#pragma once
#include <string>

namespace th::test {

// A fresh temporary folder, removed with everything in it when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Points the process at a fresh data folder: settings, state cache, log file, sealing key.
class DataDirFixture {
 public:
  DataDirFixture();
  ~DataDirFixture();
  const TempDir& dir() const { return dir_; }
  std::string file(const std::string& name) const { return dir_.file(name); }
  // Writes state.json and drops the cached record so the next LoadState reads it.
  void seedState(const std::string& json);
  std::string readFile(const std::string& name) const;

 private:
  TempDir dir_;
};

}  // namespace th::test
