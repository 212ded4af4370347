#pragma once
#include <memory>
#include <string>
#include <vector>

// The parts of the social-site downloads that the job list uses. Until they are built they
// only note that they were called.
namespace th {

struct DLJob;
class DlCtx;

// Fetches a social-site job once its runner holds a slot; for now it only notes the call.
void socialRun(DlCtx& ctx, std::shared_ptr<DLJob> job);
// "gallery", "media" or "" (not a social-site address).
std::string socialKind(const std::string& url);
// The first display name of a social job.
std::string socialLabel(const std::string& url);
// The site sub-folder of a social host, "" when no site matches.
std::string socialSiteFolder(const std::string& host);
// The work folder of a social job.
std::string workDir(const DLJob& j);

}  // namespace th
