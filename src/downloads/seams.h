#pragma once
#include <memory>
#include <string>
#include <vector>

// Start-up services of downloads and social feeds that the server start calls, and the parts
// of the runner and the social-site tools that the job list uses. Until they are built they
// only note that they were called, or answer as if social downloads were off.
namespace th {

struct DLJob;
class DlCtx;

// Task: restores installed office packages.
void apkRestore();
// Records packages to install again after the container is made anew; for now it keeps the
// names in memory only.
void apkRemember(const std::vector<std::string>& packages);
// What apkRemember recorded so far.
std::vector<std::string> apkRemembered();
// Starts the social-tool updater in container mode.
void socialUpdater();

// Fetches a social-site job once its runner holds a slot; for now it only notes the call.
void socialRun(DlCtx& ctx, std::shared_ptr<DLJob> job);
// "gallery", "media" or "" (not a social-site address).
std::string socialKind(const std::string& url);
// The first display name of a social job.
std::string socialLabel(const std::string& url);
// The site sub-folder of a social host, "" when no site matches.
std::string socialSiteFolder(const std::string& host);
// Whether social-site downloads are allowed.
bool socialOn();
// The work folder of a social job.
std::string workDir(const DLJob& j);

}  // namespace th
