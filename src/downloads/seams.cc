#include "downloads/seams.h"

#include <algorithm>
#include <mutex>

#include "base/text.h"
#include "downloads/jobs.h"
#include "server/config.h"
#include "server/seamnote.h"

namespace th {

void apkRestore() { seamNote("apkRestore"); }

namespace {
std::mutex rememberMu;  // guards remembered
std::vector<std::string> remembered;
}  // namespace

void apkRemember(const std::vector<std::string>& packages) {
  seamNote("apkRemember");
  std::lock_guard l(rememberMu);
  for (auto& p : packages)
    if (std::find(remembered.begin(), remembered.end(), p) == remembered.end()) remembered.push_back(p);
}

std::vector<std::string> apkRemembered() {
  std::lock_guard l(rememberMu);
  return remembered;
}
void socialUpdater() { seamNote("socialUpdater"); }

void socialRun(DlCtx&, std::shared_ptr<DLJob>) { seamNote("socialRun"); }
std::string socialKind(const std::string&) { return ""; }
std::string socialLabel(const std::string& url) { return url; }
std::string socialSiteFolder(const std::string&) { return ""; }
bool socialOn() { return false; }

std::string workDir(const DLJob& j) {
  if (hasPrefix(j.Dest, "smb://")) return settings().dataDir + "/dl/tmp/" + j.ID;
  return j.Dest + "/.tarnhold-dl-" + j.ID;
}

}  // namespace th
