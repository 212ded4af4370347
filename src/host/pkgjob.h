#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

// Package jobs: the container's package manager run in the background under a job name, with
// the latest output line as a live status. The office suite is one such job; the social-site
// tools use the same table ("social", "restore").
namespace th {

struct pkgJob {
  std::string State;  // "running", "done" or "error"
  std::string Msg;    // "…" at start, then the latest output line, or the error text
};
Json toJson(const pkgJob& j);

// Container mode, effective user id 0 and "apk" on the search path.
bool canApk();

// The state and message of the job of that name, or two empty strings.
std::pair<std::string, std::string> pkgStatus(const std::string& name);

// A plain lower-case package name: ^[a-z0-9][a-z0-9._+-]*$ (no option of apk, no path).
bool plainPackageName(const std::string& name);

// Under the job lock: registers the job `name` as {"running", "…"} and returns true, or
// returns false and changes nothing while a job of that name is running.
bool claimPkgJob(const std::string& name);
// Under the job lock: replaces the job's state and message.
void setPkgJob(const std::string& name, pkgJob j);
// Under the job lock: replaces the message of a registered job (nothing else).
void setPkgJobMsg(const std::string& name, const std::string& msg);

// Starts "apk add --no-cache --progress -- <packages>" as the job `name` and returns at once.
// Throws noApk when canApk is false and badAction for a package name that is not a plain
// lower-case package name (nothing is run then). A job of that name that is still running
// is left alone.
void startApk(const std::string& name, const std::vector<std::string>& packages);

// Splits output into tokens cut at every "\n" or "\r" (consumed), so progress redraws count
// as lines; at the end the rest is the last token. A token longer than 64 KiB keeps its last
// 64 KiB.
class AnySplitter {
 public:
  void feed(std::string_view data, const std::function<void(const std::string&)>& fn);
  void finish(const std::function<void(const std::string&)>& fn);

 private:
  std::string cur_;
};
// Reads fd to its end (or a read error) and hands each token to fn.
void scanAny(int fd, const std::function<void(const std::string&)>& fn);

// The last n code points of s.
std::string lastRunes(std::string_view s, size_t n);

// {installed, canInstall, job, docker} of the office suite.
Json officeStatus();

// The office and ffmpeg routes of the admin API.
void registerPkgRoutes();

// Forgets every job (tests only).
void pkgJobsResetForTest();

}  // namespace th
