#include "support/tempdir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "server/config.h"
#include "server/log.h"
#include "server/seal.h"
#include "server/state.h"

// ctest's environment list reaches the cases with TH_BIN only; the source folder the suites
// need (scripts/, the page sources) is built in, unless the caller names another.
namespace {
const int kSourceDirKnown = (setenv("TH_SRC", TH_SOURCE_DIR, 0), 0);
}  // namespace

namespace th::test {

const char* builtInSourceDir() { return TH_SOURCE_DIR; }

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "thtest-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

DataDirFixture::DataDirFixture() {
  settings().dataDir = dir_.path();
  logSetFile(dir_.file("tarnhold.log"));
  stateSetReadOnly(false);
  stateResetForTest();
  vaultResetForTest();
}

DataDirFixture::~DataDirFixture() {
  stateResetForTest();
  vaultResetForTest();
  logSetFile("");
}

void DataDirFixture::seedState(const std::string& json) {
  std::ofstream(dir_.file("state.json"), std::ios::binary) << json;
  stateResetForTest();
}

std::string DataDirFixture::readFile(const std::string& name) const {
  std::ifstream in(dir_.file(name), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace th::test
