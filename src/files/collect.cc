/*
 * Gathers the videos or documents below a root and serves them as JSON. The route resolves the
 * device's path, checks the kind and calls collectFiles, which answers from a shared cache or
 * walks the tree. The walk runs without the cache lock, so a slow disk does not hold up requests
 * for other roots, but two requests may walk the same root at once. The route asks for download
 * and write rights on each request, outside the cache.
 */
#include "files/collect.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include "base/clock.h"
#include "files/paths.h"
#include "household/privacy.h"
#include "household/share.h"
#include "server/api.h"
#include "server/errors.h"
#include "server/policy.h"
#include "server/reply.h"

namespace th {

namespace {

constexpr size_t kCollectMax = 5000;
constexpr int64_t kCacheNanos = 30LL * 1000000000;

struct Cached {
  int64_t made = 0;
  std::shared_ptr<const Collection> c;
};
std::mutex cacheMu;  // guards `cache`; never held during a walk
std::map<std::string, Cached> cache;

// Fixed width with the largest unit first, so comparing the texts compares the times. A failed
// conversion gives "", which sorts last.
std::string minuteText(time_t t) {
  struct tm tm;
  char buf[24];
  if (!localtime_r(&t, &tm) || strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm) == 0) return "";
  return buf;
}

Collection walk(const std::string& root, const std::string& kind) {
  Collection out;
  const auto skip = skipFamilyDirs(root);
  walkDirRoot(root, [&](const std::string& path, const DirEntry* e, int err) {
    // An unreadable entry is passed over and does not end the walk.
    if (err || !e) return WalkStep::Go;
    // Stands before the name test, so a root whose own name begins with "." is still walked.
    if (path == root) return WalkStep::Go;
    if (e->isDir() && skip.count(lowerPath(path))) return WalkStep::SkipDir;
    if (!e->name.empty() && (e->name[0] == '.' || e->name[0] == '$')) return e->isDir() ? WalkStep::SkipDir : WalkStep::Go;
    if (e->isDir() || !wantKind(e->name, kind)) return WalkStep::Go;
    struct stat st {};
    // lstat does not follow links, so a symbolic link to a video is left out.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return WalkStep::Go;
    // Tested only on a further match, so exactly 5000 files are not marked as truncated. The files
    // kept are the first in walk order, not the newest.
    if (out.items.size() >= kCollectMax) {
      out.truncated = true;
      return WalkStep::Stop;
    }
    Item it;
    it.Name = e->name;
    it.Path = path;
    it.Kind = kindOf(e->name);
    it.Size = st.st_size;
    it.MTime = minuteText(st.st_mtim.tv_sec);
    // For root "/data" and "/data/a/b.mp4", from is 6 and slash 7, giving "a"; a file directly in
    // the root gives "".
    size_t from = root.size() + (root.back() == '/' ? 0 : 1), slash = path.rfind('/');
    it.Dir = slash > from ? path.substr(from, slash - from) : "";
    it.Doc = isDocName(e->name);
    out.items.push_back(std::move(it));
    return WalkStep::Go;
  });
  std::stable_sort(out.items.begin(), out.items.end(), [](const Item& a, const Item& b) { return a.MTime > b.MTime; });
  return out;
}

}  // namespace

bool wantKind(std::string_view name, std::string_view kind) {
  if (kind == "video") return kindOf(name) == "video";
  if (kind == "doc") return isDocName(name);
  return false;
}

void collectCacheReset() {
  std::lock_guard l(cacheMu);
  cache.clear();
}

Collection collectFiles(const std::string& root, const std::string& kind) {
  const std::string key = kind + "|" + root;
  {
    std::lock_guard l(cacheMu);
    auto it = cache.find(key);
    if (it != cache.end() && clock().nowNanos() - it->second.made < kCacheNanos) return *it->second.c;
  }
  auto c = std::make_shared<const Collection>(walk(root, kind));
  std::lock_guard l(cacheMu);
  const int64_t t = clock().nowNanos();
  // Expired answers for other roots are dropped on each store, so they do not pile up.
  std::erase_if(cache, [&](auto& e) { return t - e.second.made >= kCacheNanos; });
  cache[key] = {t, c};
  return *c;
}

void registerCollectRoutes() {
  static std::once_flag once;
  // Registering the routes again does not add the callback a second time.
  std::call_once(once, [] { onAdminSeesChange(collectCacheReset); });
  apiRoute("/rapi/collect", [](http::ResponseWriter& w, http::Request& r, const Device& d) {
    std::string path = resolveFor(d, r.query("path"));
    std::string kind = r.query("kind");
    if (kind != "video" && kind != "doc") throw E("badAction");
    Collection c = collectFiles(path, kind);
    writeJSON(w, Json{{"items", toJson(c.items)},
                      {"truncated", c.truncated},
                      {"noDl", noDownload(d, path)},
                      {"writable", canWrite(d, path)}});
  });
}

}  // namespace th
