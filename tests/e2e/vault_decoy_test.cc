/*
 * Drives the server over HTTP with a session opened by the real passcode and one opened by the
 * decoy passcode, and holds their replies, timing, log lines and changes on disk against each
 * other. Files and index rows are laid out first, then the server starts, then the decoy is set
 * with the real token and opened with its own passcode. The decoy session works on an ordinary
 * folder, so its effects are checked straight in the file system. Steps within a test build on
 * earlier ones: ids, passcode tries and moved files carry over.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "base/http/http.h"
#include "media/cachekey.h"
#include "media/image.h"
#include "support/clips.h"
#include "support/count.h"
#include "support/indexseed.h"
#include "support/vaulthouse.h"

// The decoy vault against the real binary: what someone watching a decoy session can see
// next to a real one.
namespace th::test {
namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kDecoy = "97531864";

// Field names only, so replies with differing ids can still be compared: {"ok":true,"id":"x"}
// gives {"id","ok"}. Anything but an object gives the empty set.
std::set<std::string> keysOf(const Json& j) {
  std::set<std::string> out;
  if (j.is_object())
    for (auto& [k, v] : j.items()) out.insert(k);
  return out;
}

class VaultDecoyE2E : public VaultHouse {
 protected:
  std::string shown = a + "/Holiday", realTok, tok;

  // Sets the decoy through a real session and opens it.
  void openDecoy() {
    // A failed ASSERT leaves only this function, not the test that called it: tok is then still
    // empty and the caller runs on.
    realTok = unlock(amy);
    ASSERT_EQ(vpost(amy, "decoy", {{"password", kDecoy}, {"folder", shown}}, realTok).dump(), R"({"ok":true})");
    tok = unlock(amy, kDecoy);
  }
  // Seconds a call takes.
  template <class F>
  double timed(F&& f) {
    const auto t0 = SteadyClock::now();
    f();
    return std::chrono::duration<double>(SteadyClock::now() - t0).count();
  }
  // Adds the token with the separator that fits: "list" becomes list?vt=..., "file?id=7" becomes
  // file?id=7&vt=.... Only the body is returned, so checks on status or headers make the request
  // themselves.
  std::string vault(const std::string& routeAndQuery, const std::string& t) {
    return amy.c->get("/rapi/vault/" + routeAndQuery + (routeAndQuery.find('?') == std::string::npos ? "?" : "&") +
                      "vt=" + t)
        .body;
  }
};

TEST_F(VaultDecoyE2E, ADecoySessionLooksCostsAndAnswersLikeTheVault) {
  putFile(shown + "/a.txt", "decoy a");
  fs::create_directories(shown + "/album");
  for (int i = 0; i < 30; i++) putFile(a + "/many/f" + std::to_string(i) + ".txt", "x");
  for (int i = 0; i < 3; i++) putFile(a + "/few/f" + std::to_string(i) + ".txt", "x");
  const std::string pic = a + "/zebra.jpg";
  putFile(pic, encodeJPEG(gradient(96, 64), 85));
  seedIndex(data, {{pic, "zebraphoto"}});
  // Taken before the server starts, so the later comparison shows that setting a decoy leaves the
  // size of vault.json unchanged.
  const auto metaNone = fs::file_size(vdir(amy) + "/vault.json");
  start();
  openDecoy();
  ASSERT_EQ(tok.size(), 32u);
  EXPECT_EQ(fs::file_size(vdir(amy) + "/vault.json"), metaNone);
  EXPECT_EQ(fs::file_size(vdir(amy) + "/decoy.thv"), 1052u);
  // One line per unlock, the same for both.
  for (auto until = SteadyClock::now() + 20s; SteadyClock::now() < until;) {
    // The loop also stops at more than two lines; the equality after it is what rejects an extra
    // one.
    if (countOf(srv->log(), "保險箱：dAmy 打開了保險箱") >= 2) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(countOf(srv->log(), "保險箱：dAmy 打開了保險箱"), 2u) << srv->log();

  // The same keys in every reply, side by side with the real session.
  const std::string realDir = mkdir(amy, realTok, "album");
  // Gives the real vault the same two names as the decoy folder, so the second items of both lists
  // are compared like with like.
  put(amy, realTok, "a.txt", "", "real a");
  Json realList = vget(amy, "list", realTok), decoyList = vget(amy, "list", tok);
  ASSERT_EQ(names(decoyList), (std::vector<std::string>{"album", "a.txt"}));
  EXPECT_EQ(keysOf(realList), keysOf(decoyList));
  EXPECT_EQ(keysOf(realList["items"][1]), keysOf(decoyList["items"][1]));
  for (auto& i : decoyList["items"]) EXPECT_EQ(i["id"].get<std::string>().size(), 16u);
  // Whole replies here, values included, because a differing value would tell the sessions apart
  // as surely as a missing field.
  EXPECT_EQ(vget(amy, "status", tok), vget(amy, "status", realTok));
  // Both sides hold an a.txt with different text, so the body shows that the decoy token reads
  // from the shown folder.
  EXPECT_EQ(vault("file?id=" + decoyList["items"][1]["id"].get<std::string>(), tok), "decoy a");
  const std::string decoyDir = decoyList["items"][0]["id"];
  EXPECT_EQ(keysOf(vpost(amy, "mkdir", {{"name", "n"}, {"parent", realDir}}, realTok)),
            keysOf(vpost(amy, "mkdir", {{"name", "n"}, {"parent", decoyDir}}, tok)));
  EXPECT_TRUE(fs::is_directory(shown + "/album/n"));
  Json realUp = put(amy, realTok, "u.bin", "", "12345"), decoyUp = put(amy, tok, "u.bin", "", "12345");
  EXPECT_EQ(keysOf(realUp), keysOf(decoyUp));
  EXPECT_EQ(readFile(shown + "/u.bin"), "12345");
  EXPECT_EQ(vpost(amy, "rename", {{"id", realUp["id"]}, {"name", "v.bin"}}, realTok),
            vpost(amy, "rename", {{"id", decoyUp["id"]}, {"name", "v.bin"}}, tok));
  EXPECT_TRUE(fs::exists(shown + "/v.bin"));
  // Each folder holds the subfolder n by now, so this also covers deleting a folder that is not
  // empty.
  EXPECT_EQ(keysOf(vpost(amy, "delete", {{"ids", {realDir}}}, realTok)),
            keysOf(vpost(amy, "delete", {{"ids", {decoyDir}}}, tok)));
  EXPECT_FALSE(fs::exists(shown + "/album"));
  // Two decoy sessions list the same folder, yet the same first entry has a different id in each.
  const std::string again = unlock(amy, kDecoy);
  EXPECT_NE(vget(amy, "list", again)["items"][0]["id"], vget(amy, "list", tok)["items"][0]["id"]);

  // The decoy sees no decoy, and clearing it seems to take and to work.
  EXPECT_EQ(vget(amy, "decoy", tok).dump(), R"({"set":false,"folder":"","label":""})");
  double took = timed([&] { EXPECT_EQ(vpost(amy, "decoy", {{"off", true}}, tok).dump(), R"({"ok":true})"); });
  EXPECT_GE(took, 0.39);
  // Read with the real token: the decoy is still set, so the ok given to the decoy session changed
  // nothing.
  EXPECT_EQ(vget(amy, "decoy", realTok)["label"], "a/Holiday");

  // Imports cost what encrypting them would, up to 20 files, and leave no trace behind.
  ASSERT_EQ(amy.c->get("/rapi/thumb?size=320&path=" + http::queryEscape(pic)).status, 200);
  struct stat st {};
  // Has to run before the import: the cache name is derived from the path and this stat result,
  // and the picture leaves its place afterwards.
  ASSERT_EQ(::stat(pic.c_str(), &st), 0);
  const std::string thumb = data + "/thumbs/p/" + fileKey(pic, st) + "_320.jpg";
  ASSERT_TRUE(fs::exists(thumb));
  // least is 0.08 s a file for at most 20 files: 30 files give 20 * 0.08 = 1.6, 3 give 0.24 and 1
  // gives 0.08.
  struct {
    std::string path;
    int n;
    double least;
  } imports[] = {{a + "/many", 30, 1.6}, {a + "/few", 3, 0.24}, {pic, 1, 0.08}};
  for (auto& c : imports) {
    took = timed([&] { EXPECT_EQ(vpost(amy, "import", {{"path", c.path}}, tok)["n"], c.n) << c.path; });
    EXPECT_GE(took, c.least - 0.01) << c.path;
    EXPECT_LT(took, c.least + 30) << c.path;
  }
  // f29 lies past the twentieth file: the cap limits the time spent, not the files moved.
  EXPECT_TRUE(fs::exists(shown + "/many/f29.txt"));
  EXPECT_TRUE(fs::exists(shown + "/zebra.jpg"));
  EXPECT_FALSE(fs::exists(thumb));
  // The default of -1 makes a reply without a total fail instead of passing as no hits.
  Json found = parseJson(amy.c->get("/rapi/search?q=zebraphoto").body);
  EXPECT_EQ(found.value("total", -1), 0) << found.dump();
  EXPECT_EQ(countOf(srv->log(), "移入"), 0u) << "a decoy import writes no log line";
  // Either import would put the shown folder into itself: one path is that folder, the other its
  // parent.
  for (const std::string& p : {shown, a})
    EXPECT_EQ(vpost(amy, "import", {{"path", p}}, tok)["error"], "E:badAction:") << p;

  // Change passcode: the real one as the new one is a wrong guess, and so the sixth waits.
  for (int i = 0; i < 5; i++)
    EXPECT_EQ(vpost(amy, "changepw", {{"password", kDecoy}, {"newPassword", kPass}}, tok)["error"], "E:vaultBadPw:");
  // Nothing in this request is wrong by itself, so the refusal can come only from the five tries
  // counted before it.
  EXPECT_EQ(vpost(amy, "changepw", {{"password", kDecoy}, {"newPassword", "13572468"}}, tok)["error"],
            "E:vaultTooMany:");
}

TEST_F(VaultDecoyE2E, SettingRulesAndTheFolderGoingAway) {
  fs::create_directories(shown);
  fs::create_directories(b + "/theirs");
  start();
  realTok = unlock(amy);
  // Each row differs from the accepted call further down in one value, the passcode or the folder,
  // so each error belongs to one rule.
  struct {
    std::string pass, folder, want;
  } cases[] = {
      {kPass, shown, "E:decoySame:"},
      {kDecoy, a, "E:decoyBadFolder:"},
      {kDecoy, b + "/theirs", "E:outside:"},
  };
  for (auto& c : cases)
    EXPECT_EQ(vpost(amy, "decoy", {{"password", c.pass}, {"folder", c.folder}}, realTok)["error"], c.want) << c.folder;
  ASSERT_EQ(vpost(amy, "decoy", {{"password", kDecoy}, {"folder", shown}}, realTok)["ok"], true);
  tok = unlock(amy, kDecoy);
  EXPECT_TRUE(vget(amy, "list", tok)["items"].is_array());
  EXPECT_EQ(vpost(amy, "decoy", {{"off", true}}, realTok)["ok"], true);
  EXPECT_EQ(vpost(amy, "unlock", {{"password", kDecoy}})["error"], "E:vaultBadPw:");

  ASSERT_EQ(vpost(amy, "decoy", {{"password", kDecoy}, {"folder", shown}}, realTok)["ok"], true);
  tok = unlock(amy, kDecoy);
  // The session is opened before the rename, which gives two cases: a token already handed out
  // reports a broken vault, while a new unlock is answered like a wrong passcode.
  fs::rename(shown, a + "/moved");
  EXPECT_EQ(vget(amy, "list", tok)["error"], "E:vaultBroken:");
  EXPECT_EQ(vpost(amy, "unlock", {{"password", kDecoy}})["error"], "E:vaultBadPw:");
}

TEST_F(VaultDecoyE2E, VideosPlayEncryptedAndPicturesAndDocumentsShow) {
  fs::create_directories(shown);
  ASSERT_EQ(makeH264(shown + "/clip.mp4", 160, 90, 4, 10, true), "");
  putFile(shown + "/photo.jpg", encodeJPEG(gradient(400, 300), 90));
  ProcResult py = runProcess({{"/usr/bin/python3", "-c",
                               "import docx,sys; d=docx.Document(); d.add_paragraph('decoy'); d.save(sys.argv[1])",
                               shown + "/w.docx"},
                              60s});
  ASSERT_TRUE(py.ok()) << py.error;
  startWrapped("");
  openDecoy();
  // Requests need ids, not names, so the decoy session's own list supplies the mapping.
  std::map<std::string, std::string> id;
  const Json listed = vget(amy, "list", tok);
  for (auto& i : listed["items"]) id[i["name"]] = i["id"];

  for (const char* name : {"photo.jpg", "clip.mp4"}) {
    Response t = amy.c->get("/rapi/vault/thumb?id=" + id[name] + "&vt=" + tok);
    EXPECT_EQ(t.status, 200) << name << t.body.substr(0, 200);
    EXPECT_EQ(t.header("Content-Type"), "image/jpeg");
    EXPECT_EQ(t.body.substr(0, 3), "\xFF\xD8\xFF") << name;
  }
  // Without as=doc the route only names the kind of preview; with it the document comes back as a
  // PDF.
  EXPECT_EQ(vault("preview?id=" + id["w.docx"], tok), R"({"kind":"office"})");
  Response doc = amy.c->get("/rapi/vault/preview?as=doc&id=" + id["w.docx"] + "&vt=" + tok);
  EXPECT_EQ(doc.status, 200) << doc.body.substr(0, 200);
  EXPECT_EQ(doc.body.substr(0, 5), "%PDF-");
  EXPECT_EQ(doc.header("Cache-Control"), "no-store");

  Json info = parseJson(vault("vinfo?id=" + id["clip.mp4"], tok));
  EXPECT_NE(vault("hls/master.m3u8?q=auto&id=" + id["clip.mp4"], tok).find("index.m3u8"), std::string::npos);
  EXPECT_NEAR(info.value("duration", 0.0), 4, 0.3) << info.dump();
  Response seg = amy.c->get("/rapi/vault/hls/seg.ts?id=" + id["clip.mp4"] + "&q=low&i=0&vt=" + tok);
  ASSERT_EQ(seg.status, 200) << seg.body.substr(0, 200);
  EXPECT_EQ(seg.body[0], 0x47) << "served decrypted";
  int n = 0;
  for (auto& e : fs::recursive_directory_iterator(data + "/transcode")) {
    const std::string name = e.path().filename().string();
    if (!e.is_regular_file() || !name.starts_with("seg") || !name.ends_with(".ts")) continue;
    n++;
    const std::string b = readFile(e.path().string());
    // A plain MPEG transport stream has the sync byte 0x47 every 188 bytes. One match turns up by
    // chance in about 1 of 256 encrypted files, so four are tested, at offsets 0, 188, 376 and
    // 564. A file shorter than 752 bytes counts as not plain.
    bool plain = b.size() >= 188 * 4;
    for (size_t at = 0; plain && at < 188 * 4; at += 188) plain = b[at] == 0x47;
    EXPECT_FALSE(plain) << e.path();
  }
  // With no segment on disk the loop above would have checked nothing.
  EXPECT_GT(n, 0);
}

}  // namespace
}  // namespace th::test
