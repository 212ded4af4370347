#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"

namespace th::http {
class OutSession;
}

// The on-box model installer: the catalogue of the models offered, the llama.cpp server build
// for the running system, resumable downloads checked by size and SHA-256, the server archive
// unpacked into one flat folder, the completion markers, the space used and the removal of
// models no longer chosen. It knows nothing of the household; errors are texts ("" for none).
namespace th::vlm {

struct File {
  std::string Name;     // file name inside the installer folder (and of its marker)
  std::string URL;      // download address
  std::string SHA;      // expected SHA-256, 64 lower-case hex digits
  int64_t Size = 0;     // exact size in bytes
  std::string Archive;  // "tgz", "zip" or "" for a file used unchanged
};

struct Model {
  std::string ID, Label, Tag;
  File Weights;  // the language model
  File MMProj;   // the vision projector
};

// The three models in their fixed order, a fresh copy each call.
std::vector<Model> Models();
// The server build for a system; false when there is none.
bool ServerFile(const std::string& os, const std::string& arch, File* out);
// Whether `sha` is 64 lower-case hex digits.
bool validSHA(const std::string& sha);

using Progress = std::function<void(int64_t done, int64_t total)>;
using LogFn = std::function<void(const std::string& line)>;

struct Installer {
  std::string Dir;     // installer folder ("tools/vlm" in the data folder)
  std::string GOOS;    // "linux"
  std::string GOARCH;  // "amd64" or "arm64"
  http::OutSession* Client = nullptr;  // none: a fresh session per download
  std::string CAFile;                  // CA bundle for downloads; empty: $SSL_CERT_FILE or the system's
  LogFn Logf;                                          // none: silence
  std::function<std::vector<File>(const Model&)> FileList;  // replaces the default list when set

  std::vector<File> Files(const Model& m) const;
  std::string ServerExe() const;
  std::string BinDir() const;
  // Present: the marker holds the file's SHA-256 and the file itself is there (an archive:
  // the server program it unpacked). A file without a valid SHA-256 is never present.
  bool have(const File& f) const;
  bool Ready(const Model& m) const;
  int64_t Need(const Model& m) const;
  int64_t Used() const;
  std::string Install(const Ctx& ctx, const Progress& progress, const Model& m) const;
  void RemoveOthers(const Model& m) const;
  std::string RemoveAll() const;
  std::string download(const Ctx& ctx, const std::string& path, const std::function<void(int64_t)>& progress,
                       const File& f) const;
};

// Reads at most `n` bytes into `buf`; 0 at the end, -1 on an error (with *err set).
using Reader = std::function<long(char* buf, size_t n, std::string* err)>;

std::string flatName(const std::string& entry);
std::string untgzFlat(const std::string& archive, const std::string& dir);
std::string unzipFlat(const std::string& archive, const std::string& dir);
std::string writeOut(const std::string& path, const Reader& r, unsigned mode);

// The system libraries the server build needs that none of `dirs` holds (with their version).
std::vector<std::string> LinuxMissing(const std::string& arch, const std::vector<std::string>& dirs);
bool IsMusl();
// The same for another pattern than "/lib/ld-musl-*".
bool IsMuslAt(const std::string& pattern);

}  // namespace th::vlm
