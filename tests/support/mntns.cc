/*
 * Points TH_BIN at a generated shell script that starts the binary through scripts/mntns-run, and
 * puts the old value back on destruction. The environment belongs to the whole process, so nested
 * objects must be destroyed in reverse order.
 */
#include "support/mntns.h"

#include <sys/stat.h>

#include <fstream>

#include "support/proc.h"

namespace th::test {
namespace {

std::string script() {
  const char* src = std::getenv("TH_SRC");
  return std::string(src ? src : ".") + "/scripts/mntns-run";
}

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

std::string mntnsRun() {
  if (std::system((quoted(script()) + " -- true >/dev/null 2>&1").c_str()) != 0) return "";
  return script();
}

MountNsBin::MountNsBin(const std::vector<std::string>& mntOptions) {
  // When no namespace can be made, TH_BIN stays untouched and ok() is false.
  if (mntnsRun().empty()) return;
  std::string wrapper = tmp_.file("mntns-bin.sh");
  std::ofstream f(wrapper);
  f << "#!/bin/sh\nexec " << quoted(script());
  for (auto& o : mntOptions) f << " " << quoted(o);
  f << " -- " << quoted(binPath()) << " \"$@\"\n";
  // Closed before use: the text must be on disk, and Linux refuses to execute a file still open
  // for writing.
  f.close();
  ::chmod(wrapper.c_str(), 0755);
  // Left empty when TH_BIN was not set, so that the destructor unsets it instead of leaving an
  // empty value.
  if (const char* b = std::getenv("TH_BIN")) old_ = b;
  ::setenv("TH_BIN", wrapper.c_str(), 1);
  ok_ = true;
}

MountNsBin::~MountNsBin() {
  if (!ok_) return;
  if (old_) ::setenv("TH_BIN", old_->c_str(), 1);
  else ::unsetenv("TH_BIN");
}

bool MountNsBin::vfatWorks() {
  TempDir t;
  return std::system((quoted(script()) + " --vfat " + quoted(t.path() + "/v=2M") + " -- true >/dev/null 2>&1")
             .c_str()) == 0;
}

}  // namespace th::test
