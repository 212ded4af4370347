#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

// Which files a caption writer may ever describe (the household's privacy gate for captions),
// the counts shown to the owner, and the files still waiting for a caption.
namespace th {

struct HouseScopes {
  std::vector<std::string> allowed, denied;  // clean absolute folders
};
// From each person's consent and folder choice: the owner's folder or chosen sub-folders (and
// the base folder when the owner chose no sub-folders and it is another existing folder), each
// consenting member's folder or chosen sub-folders; members without consent, and members who
// chose sub-folders, deny their folder. Each folder whose links resolve elsewhere is listed in
// both forms. Runs the owner migration first; reads the state, and resolves links after.
HouseScopes houseScopes();
// [root] for no dirs; else each dir joined to root that stays within root and is an existing
// folder (absolute entries never count).
std::vector<std::string> aiDirsUnder(const std::string& root, const std::vector<std::string>& dirs);
// Some allowed folder holds the path, it is not private, and every denied folder holding it
// holds an allowed folder (not itself) that holds the path. Lists as houseScopes makes them.
bool houseAllowed(std::string_view path, const std::vector<std::string>& allowed,
                  const std::vector<std::string>& denied);
// The path lies in a vault or trash folder (".tarnhold-vault", ".tarnhold-trash").
bool housePrivatePath(std::string_view path);
// The folder a waiting file is counted under: the first allowed folder holding it and at most
// two folder levels below; the file's own folder when none holds it.
std::string houseTopDir(std::string_view path, const std::vector<std::string>& allowed);

struct houseWhere {
  std::string dir;
  int n = 0;
  template <class V> void visit(V& v) { v("dir", dir); v("n", n); }
};
struct houseCounts {
  int indexed = 0, inScope = 0, done = 0, retry = 0, refused = 0;
  std::vector<houseWhere> where;  // the three top folders with most files waiting
  template <class V> void visit(V& v) {
    v("indexed", indexed); v("inScope", inScope); v("done", done); v("retry", retry); v("refused", refused);
    v("where", where, kOmitEmpty);
  }
};
// Walks the whole index under its read lock (no disk access per file). Documents count
// whatever the documents switch says.
houseCounts houseCountAll();

struct HousePending {
  std::vector<std::string> paths;  // newest first, at most n
  int total = 0;                   // every file waiting
};
// The files waiting for a caption: photos, videos (while a usable ffmpeg exists) and, with
// docs, readable documents, in scope, without a caption, not failed within 7 days and not
// leased; newest first by capture time, else modification time. A video is taken only with a
// ready thumbnail; one whose thumbnail cannot be made is marked as a failed try and leaves the
// total. n = 0 computes only the total. Takes the index lock and the lease mutex itself.
HousePending housePending(int n, bool docs);

// Makes sure the search index is loaded and has had a pass since the start: with no entries or
// no pass ended yet, runs one (beforePass first, when given) and waits for it, also for a
// pass another task started.
void houseEnsureIndexed(const std::function<void()>& beforePass = {});
// A waiting file is one whose failed try is at least this old.
constexpr int64_t kCapRetrySecs = 7 * 24 * 3600;

}  // namespace th
