/*
 * Moves files and folders into the vault through the server's import calls and checks both ends:
 * what the vault then holds, and what is left at the source, in the thumbnail cache and in the
 * search index. A test plants its files, starts the server, keeps a session token in tok and then
 * calls import() or starts a job. The job tests follow progress by polling status(), which needs
 * no token. Cache names depend on a file's stat data, so they have to be worked out while the
 * original is still in place.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "base/http/http.h"
#include "media/cachekey.h"
#include "media/image.h"
#include "support/indexseed.h"
#include "support/mntns.h"
#include "support/vaulthouse.h"

// Moving files into the vault against the real binary.
namespace th::test {
namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

// Sets access and modification time to the same whole second. With AT_SYMLINK_NOFOLLOW a link gets
// the time itself, not its target.
void setTime(const std::string& p, int64_t t) {
  struct timespec ts[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// proves that the file exists.
std::string text(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class VaultImportE2E : public VaultHouse {
 protected:
  std::string tok;

  std::string photo(const std::string& path) {
    putFile(path, encodeJPEG(gradient(96, 64), 85));
    return path;
  }
  // Derived files as the media and document code name them, and one of a form they do not
  // write yet, for the file as it is now.
  std::vector<std::string> plantTraces(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    const std::string key = fileKey(path, st), t = data + "/thumbs/";
    std::vector<std::string> out = {t + "v/" + key + ".jpg", t + "v/" + key + ".json", t + "doc/" + key + ".html",
                                    t + "doc/" + key + "-lo3.pdf", t + "doc/" + key + "-page1.png"};
    for (auto& f : out) putFile(f, "trace");
    return out;
  }
  std::string thumbOf(const std::string& path, int size) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return data + "/thumbs/p/" + fileKey(path, st) + "_" + std::to_string(size) + ".jpg";
  }
  Json import(const std::string& path, const std::string& parent = "") {
    return vpost(amy, "import", {{"path", path}, {"parent", parent}}, tok);
  }
  // Number of hits, or -1 when the request fails or has no total, so an error is never mistaken
  // for "nothing found".
  int64_t found(const std::string& word) {
    Response r = amy.c->get("/rapi/search?q=" + http::queryEscape(word));
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? parseJson(r.body).value("total", int64_t(-1)) : -1;
  }
  // The vault's tree as "folder/name" -> entry.
  std::map<std::string, vEntry2> tree() {
    const std::vector<vEntry2> list = amyIndex();
    // Points into list, which therefore must stay unchanged while the paths are built.
    std::map<std::string, const vEntry2*> byId;
    for (auto& e : list) byId[e.ID] = &e;
    std::map<std::string, vEntry2> out;
    for (auto& e : list) {
      std::string p = e.Name;
      // Climbs by Parent until an id is not in the index, putting each name in front: empty.bin
      // becomes deep/empty.bin, then notes/deep/empty.bin, then move/notes/deep/empty.bin.
      for (const vEntry2* up = byId.count(e.Parent) ? byId[e.Parent] : nullptr; up;
           up = byId.count(up->Parent) ? byId[up->Parent] : nullptr)
        p = up->Name + "/" + p;
      // Entries with the same path fall together here, the later one winning, so the map's size
      // counts distinct paths.
      out[p] = e;
    }
    return out;
  }
  std::string plain(const std::string& id) {
    std::unique_ptr<vReader> r = vOpenFile(amyLocal, id);
    std::string out(size_t(r->size()), '\0');
    // Cuts the buffer to what was really read, so a short read shows up as a difference in the
    // caller's comparison.
    out.resize(r->readAt(out.data(), out.size(), 0));
    return out;
  }
  Json status(const Json& body = Json::object()) { return vpost(amy, "importstatus", body); }
  // Polls every 20 ms for up to 120 s. A reply without "finished", such as {"job":""}, counts as
  // still running. On timeout the last status is returned along with the failure, so the caller's
  // own checks show how far the job got.
  Json waitFinished() {
    Json st;
    for (auto until = SteadyClock::now() + std::chrono::seconds(120); SteadyClock::now() < until;) {
      st = status();
      if (st.value("finished", false)) return st;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "the job did not finish: " << st.dump();
    return st;
  }
};

TEST_F(VaultImportE2E, MovesATreeWithItsTracesAndLeavesLinksAndSpecialFiles) {
  const std::string move = a + "/move", outside = base + "/outside.txt";
  const std::string pic = photo(move + "/photo.jpg"), txt = move + "/notes/報告.txt";
  const std::string report = noise(300000, 3);
  putFile(txt, report);
  putFile(move + "/notes/deep/empty.bin", "");
  // The import is expected to skip this hidden file, which is one reason why the folder move
  // itself is still there afterwards.
  putFile(move + "/.hidden", "stays");
  putFile(outside, "outside");
  putFile(b + "/ben.txt", "ben's");
  fs::create_directories(move + "/pipes");
  // Opening a FIFO for reading blocks until a writer comes, so an import that treated it as a file
  // would hang.
  ASSERT_EQ(::mkfifo((move + "/pipes/fifo").c_str(), 0600), 0);
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    const std::string sp = move + "/pipes/sock";
    // sun_path is a fixed array; the strict comparison leaves room for the terminating zero that
    // strcpy writes.
    ASSERT_LT(sp.size(), sizeof sa.sun_path);
    std::strcpy(sa.sun_path, sp.c_str());
    // bind creates the socket's entry in the folder, and the entry stays after the descriptor is
    // closed.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ::close(fd);
  }
  fs::create_directories(move + "/links");
  fs::create_symlink(outside, move + "/links/to-file");
  fs::create_symlink(b, move + "/links/to-ben");
  fs::create_symlink(b, a + "/to-ben");
  // Times are set once everything is planted, because adding an entry to a folder updates that
  // folder's time. Each path gets its own value: the photo 1'650'000'100, the report
  // 1'650'000'200, up to 1'650'000'800 for move itself.
  int64_t t = 1'650'000'000;
  for (const std::string& p : {pic, txt, move + "/notes/deep/empty.bin", move + "/notes/deep", move + "/notes",
                               move + "/pipes", move + "/links", move})
    setTime(p, t += 100);
  seedIndex(data, {{pic, "zebraphoto"}, {txt, "zebrareport"}});
  start();
  tok = unlock(amy);

  // One request for size 640 is expected to leave a 640 and a 320 file in the cache; both must
  // exist now for their absence later to mean anything.
  ASSERT_EQ(amy.c->get("/rapi/thumb?size=640&path=" + http::queryEscape(pic)).status, 200);
  const std::vector<std::string> thumbs = {thumbOf(pic, 640), thumbOf(pic, 320)};
  for (auto& f : thumbs) ASSERT_TRUE(fs::exists(f)) << f;
  std::vector<std::string> traces = plantTraces(txt);
  for (auto& f : plantTraces(pic)) traces.push_back(f);
  ASSERT_EQ(found("zebrareport"), 1);

  Json r = import(move);
  // n counts files only: the photo, the report and the empty file. Folders, links, the FIFO, the
  // socket and the hidden file are not in it.
  ASSERT_EQ(r, Json({{"ok", true}, {"n", 3}}));
  auto vt = tree();
  std::vector<std::string> names;
  for (auto& [p, e] : vt) names.push_back(p);
  // links and pipes are in the vault as empty folders, since their contents were left behind.
  EXPECT_EQ(names, (std::vector<std::string>{"move", "move/links", "move/notes", "move/notes/deep",
                                             "move/notes/deep/empty.bin", "move/notes/報告.txt", "move/photo.jpg",
                                             "move/pipes"}));
  // Starts from the same base and walks the same order as above. Folders must carry their time
  // from before the move, although taking files out of a folder changes it.
  t = 1'650'000'000;
  for (std::string p : {"move/photo.jpg", "move/notes/報告.txt", "move/notes/deep/empty.bin", "move/notes/deep",
                               "move/notes", "move/pipes", "move/links", "move"})
    EXPECT_EQ(vt[p].MTime, t += 100) << p;
  EXPECT_TRUE(plain(vt["move/notes/報告.txt"].ID) == report);
  EXPECT_TRUE(plain(vt["move/photo.jpg"].ID) == encodeJPEG(gradient(96, 64), 85));
  EXPECT_EQ(plain(vt["move/notes/deep/empty.bin"].ID), "");

  // The moved files and their emptied folders are gone with every trace; what was not moved
  // keeps its folder.
  for (const std::string& p : {pic, txt, move + "/notes"}) EXPECT_FALSE(fs::exists(p)) << p;
  for (auto& f : thumbs) EXPECT_FALSE(fs::exists(f)) << f;
  for (auto& f : traces) EXPECT_FALSE(fs::exists(f)) << f;
  EXPECT_EQ(found("zebrareport"), 0);
  EXPECT_EQ(found("zebraphoto"), 0);
  EXPECT_EQ(text(move + "/.hidden"), "stays");
  // fs::exists follows links, so is_symlink is asked first to test the link itself.
  for (std::string p : {"/pipes/fifo", "/pipes/sock", "/links/to-file", "/links/to-ben"})
    EXPECT_TRUE(fs::is_symlink(move + p) || fs::exists(move + p)) << p;
  EXPECT_EQ(text(outside), "outside");
  EXPECT_EQ(text(b + "/ben.txt"), "ben's");

  // A chosen link into a folder the device may not write is refused as that folder is.
  EXPECT_EQ(import(a + "/to-ben")["error"], "E:outside:");
  EXPECT_EQ(text(b + "/ben.txt"), "ben's");

  // Refusals, and bad input.
  putFile(a + "/keep.txt", "k");
  // path is Json rather than a string so that a row can send a number.
  struct Case {
    Json path;
    std::string error;
  };
  // Other spellings of a refused path, with a trailing slash or with "..", must get the same
  // answer as the plain one.
  const std::vector<Case> cases = {
      {"smb://host/x", "E:vaultNoSmb:"},
      {a, "E:badAction:"},
      {a + "/", "E:badAction:"},
      {a + "/.tarnhold-vault", "E:badAction:"},
      {a + "/../a", "E:badAction:"},
      {a + "/trip/../../a/.tarnhold-vault/index.thv", "E:badAction:"},
      {"../..", "E:outside:"},
      {data, "E:outside:"},
      {base, "E:badAction:"},
      {a + "/nothing", "E:noFile:"},
      {5, "E:noPath:"},
  };
  for (auto& c : cases) EXPECT_EQ(vpost(amy, "import", {{"path", c.path}}, tok)["error"], c.error) << c.path.dump();
  // The parent id is unknown; the check after it shows that the original is left untouched by this
  // refusal.
  EXPECT_EQ(import(a + "/keep.txt", "zzzzzzzzzzzzzzzz")["error"], "E:noFolder:");
  EXPECT_EQ(text(a + "/keep.txt"), "k");
  for (auto& e : fs::directory_iterator(vdir(amy))) EXPECT_FALSE(e.path().string().ends_with(".part")) << e.path();

  // 22 levels: the files down to the 20th level below the chosen folder move, then the move
  // stops at the first entry 21 levels down.
  std::string p = a + "/l0";
  std::vector<std::string> level;
  // level[i] is the folder i levels below l0, so a file in level[19] is 20 levels down and one in
  // level[20] is 21 levels down.
  for (int i = 0; i <= 21; i++) {
    level.push_back(p);
    p += "/l" + std::to_string(i + 1);
  }
  fs::create_directories(level.back());
  for (int i : {0, 19, 20}) putFile(level[size_t(i)] + "/f.txt", std::to_string(i));
  // The move is not all or nothing: the reply is an error, yet the files at levels 0 and 19 are
  // already in the vault and gone from their place, as the count of 2 confirms.
  EXPECT_EQ(import(level[0])["error"], "E:badAction:");
  EXPECT_FALSE(fs::exists(level[0] + "/f.txt"));
  EXPECT_FALSE(fs::exists(level[19] + "/f.txt"));
  EXPECT_TRUE(fs::exists(level[20] + "/f.txt"));
  EXPECT_TRUE(fs::exists(level[21]));
  int moved = 0;
  for (auto& [path, e] : tree()) moved += path.starts_with("l0/") && e.Name == "f.txt";
  EXPECT_EQ(moved, 2);

  const std::string log = srv->log() + srv->output();
  EXPECT_NE(log.find("保險箱：dAmy 移入 3 個檔案"), std::string::npos) << log;
}

TEST_F(VaultImportE2E, AnOriginalThatCannotBeDeletedStaysWithoutTraces) {
  const std::string ro = a + "/ro", locked = ro + "/locked.txt";
  putFile(locked, "locked bytes");
  seedIndex(data, {{locked, "zebralocked"}});
  // Must exist before start() so that the server runs with the folder mounted read-only. Such a
  // mount stops even root from deleting, which permission bits would not.
  MountNsBin ns({"--ro", ro});
  if (!ns.ok()) GTEST_SKIP() << "no mount namespace here";
  start();
  tok = unlock(amy);
  // These lie under data and not under the read-only folder, so they can be removed although the
  // original cannot.
  const std::vector<std::string> traces = plantTraces(locked);
  ASSERT_EQ(found("zebralocked"), 1);

  // The error carries the name of the file left behind, and the copy in the vault is kept all the
  // same.
  EXPECT_EQ(import(locked)["error"], "E:vaultOrigLeft:locked.txt");
  EXPECT_EQ(text(locked), "locked bytes");
  auto vt = tree();
  // Asserted first because operator[] on a missing key would add an empty entry and hide the real
  // cause.
  ASSERT_TRUE(vt.count("locked.txt"));
  EXPECT_EQ(plain(vt["locked.txt"].ID), "locked bytes");
  for (auto& f : traces) EXPECT_FALSE(fs::exists(f)) << f;
  EXPECT_EQ(found("zebralocked"), 0) << "the entry and its caption are gone although the file stays";
}

// A vault whose disk fills up mid-move: what was stored is in the vault and gone from its
// place, everything else stays where it was, whole, and no half-written file is left.
TEST_F(VaultImportE2E, AFullDiskKeepsEveryPlaintextThatWasNotStored) {
  // Names still expected at the source: each file found in the vault is erased from the map, and
  // the rest must be whole in their old place.
  std::map<std::string, std::string> files;
  // Six files of 200,000 bytes make 1,200,000, more than the 1,048,576 bytes of the disk, so at
  // least one cannot fit.
  for (int i = 0; i < 6; i++) {
    const std::string name = "f" + std::to_string(i) + ".bin";
    files[name] = noise(200000, unsigned(10 + i));
    putFile(a + "/fill/" + name, files[name]);
  }
  // The server sees a fresh 1 MiB disk where Amy's vault was, and makes a vault there.
  MountNsBin ns({"--tmpfs", vdir(amy) + "=1M"});
  if (!ns.ok()) GTEST_SKIP() << "no mount namespace here";
  start();
  Json made = vpost(amy, "create", {{"password", kPass}});
  ASSERT_TRUE(made.contains("token")) << made.dump();
  tok = made["token"];

  EXPECT_EQ(import(a + "/fill")["error"], "E:noAccess:");
  // Read over HTTP because the new vault exists only in the server's view of the file system, out
  // of reach of plain().
  Json top = vget(amy, "list?parent=", tok);
  ASSERT_EQ(top["items"].size(), 1u) << top.dump();
  Json inside = vget(amy, "list?parent=" + top["items"][0].value("id", ""), tok);
  size_t stored = 0;
  for (auto& it : inside["items"]) {
    const std::string name = it["name"];
    SCOPED_TRACE(name);
    ASSERT_TRUE(files.count(name));
    Response r = amy.c->get("/rapi/vault/file?id=" + it.value("id", ""), withToken(tok));
    // Compared inside EXPECT_TRUE so that a mismatch prints the status and not 200,000 bytes of
    // noise.
    EXPECT_TRUE(r.status == 200 && r.body == files[name]) << r.status;
    EXPECT_FALSE(fs::exists(a + "/fill/" + name));
    files.erase(name);
    stored++;
  }
  EXPECT_GT(stored, 0u) << "the files stored before the disk filled stay stored";
  EXPECT_LT(stored, 6u);
  for (auto& [name, bytes] : files) EXPECT_TRUE(text(a + "/fill/" + name) == bytes) << name;
  // The server's own view of its vault folder.
  const std::string seen = "/proc/" + std::to_string(srv->pid()) + "/root" + vdir(amy);
  // Shows that the path through /proc reaches the new vault before the folder is searched for
  // leftovers.
  ASSERT_TRUE(fs::exists(seen + "/vault.json")) << seen;
  for (auto& e : fs::directory_iterator(seen)) EXPECT_FALSE(e.path().string().ends_with(".part")) << e.path();
}

TEST_F(VaultImportE2E, JobsRunPastTheLockAndAreCleared) {
  // 3 MiB gives the job some work to do, so that the lock below can arrive while it is running.
  putFile(a + "/j1/one.txt", noise(3 << 20, 1));
  putFile(a + "/j1/sub/two.txt", "two");
  putFile(a + "/j2.txt", "three");
  start();
  tok = unlock(amy);

  EXPECT_EQ(status(), Json({{"job", ""}}));
  EXPECT_EQ(vpost(amy, "importstop", Json::object()), Json({{"ok", true}}));
  Json many = Json::array();
  // Ten thousand entries without one usable path, numbers and empty strings in turn, must be
  // refused just like an empty array.
  for (int i = 0; i < 10000; i++) many.push_back(i % 2 ? Json("") : Json(i));
  for (const Json& paths : {Json::array(), Json("x"), Json(nullptr), many})
    EXPECT_EQ(vpost(amy, "importjob", {{"paths", paths}}, tok)["error"], "E:badAction:") << paths.dump().substr(0, 30);
  EXPECT_EQ(vpost(amy, "importjob", {{"paths", {a + "/j2.txt"}}})["error"], "E:vaultLocked:");

  // The 7 and the empty string are dropped, not refused, which leaves two chosen paths.
  Json started = vpost(amy, "importjob", {{"paths", {a + "/j1", 7, "", a + "/j2.txt"}}, {"parent", ""}}, tok);
  ASSERT_TRUE(started.contains("job")) << started.dump();
  const std::string id = started["job"];
  EXPECT_EQ(id.size(), 16u);
  // Locking ends the session that started the job; the job must finish without it.
  EXPECT_EQ(vpost(amy, "lock", Json::object(), tok), Json({{"ok", true}}));
  Json st = waitFinished();
  // total and done count files, one.txt, two.txt and j2.txt, while items and item count the chosen
  // paths, j1 and j2.txt.
  EXPECT_EQ(st, Json({{"job", id}, {"total", 3}, {"done", 3}, {"items", 2}, {"item", 2}, {"cur", ""},
                      {"err", ""}, {"finished", true}, {"stopped", false}}));
  EXPECT_FALSE(fs::exists(a + "/j1"));
  EXPECT_FALSE(fs::exists(a + "/j2.txt"));
  // j1, j1/one.txt, j1/sub, j1/sub/two.txt and j2.txt.
  EXPECT_EQ(tree().size(), 5u);
  EXPECT_EQ(vpost(ben, "importstatus", Json::object()), Json({{"job", ""}}));

  // A job of many paths that fails on the first.
  tok = unlock(amy);
  Json missing = Json::array();
  for (int i = 0; i < 10000; i++) missing.push_back(a + "/gone" + std::to_string(i));
  ASSERT_TRUE(vpost(amy, "importjob", {{"paths", missing}}, tok).contains("job"));
  st = waitFinished();
  EXPECT_EQ(st["err"], "E:noFile:");
  EXPECT_EQ(st["items"], 10000);
  // The job ends at the first failing path and does not try the other 9,999.
  EXPECT_EQ(st["item"], 1);
  const std::string id2 = st["job"];
  // The id is that of the earlier job: a clear that comes late must not wipe the status of a newer
  // one.
  EXPECT_EQ(status({{"clear", id}})["job"], id2) << "a wrong id clears nothing";
  EXPECT_EQ(status({{"clear", id2}}), Json({{"job", ""}}));
  EXPECT_NE(srv->log().find("保險箱：dAmy 移入 3 個檔案"), std::string::npos);
}

}  // namespace
}  // namespace th::test
