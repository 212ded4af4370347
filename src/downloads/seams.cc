/*
 * Gives fixed answers for social-site hooks and picks each job's work folder.
 */
#include "downloads/seams.h"

#include "base/text.h"
#include "downloads/jobs.h"
#include "server/config.h"
#include "server/seamnote.h"

namespace th {

void socialRun(DlCtx&, std::shared_ptr<DLJob>) { seamNote("socialRun"); }
std::string socialKind(const std::string&) { return ""; }
std::string socialLabel(const std::string& url) { return url; }
std::string socialSiteFolder(const std::string&) { return ""; }

std::string workDir(const DLJob& j) {
  if (hasPrefix(j.Dest, "smb://")) return settings().dataDir + "/dl/tmp/" + j.ID;
  return j.Dest + "/.tarnhold-dl-" + j.ID;
}

}  // namespace th
