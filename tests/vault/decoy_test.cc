/*
 * Drives the vault's HTTP routes in-process through vaultAPI to check a second passcode that opens
 * a plain folder instead of the real vault. The fixture creates a vault under kReal and keeps that
 * session's token; decoyTok() then registers the folder and unlocks with kDecoy, an order that
 * matters because SetUp only makes the folder. Tests compare what the two kinds of session see and
 * change, judging by reply bodies, the bytes of vault.json and decoy.thv, and the plain files on
 * disk. The last two tests call path and ownership helpers directly instead of the routes.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "downloads/owner.h"
#include "server/reply.h"
#include "support/env.h"
#include "vault/api.h"
#include "vault/decoy.h"
#include "vault/store.h"
#include "vault_fixture.h"

using namespace th;
using namespace th::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr const char* kReal = "24681357";
constexpr const char* kDecoy = "97531864";

// Replaces a file that already exists. The temporary stream closes at the end of its statement, so
// the bytes are written before put() returns.
void put(const std::string& p, const std::string& data = "x") {
  fs::create_directories(fs::path(p).parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// body() parses only text that starts with a brace, so served file bytes give a null Json instead
// of a parse error. err() is therefore "" both for a success and for a reply that is no JSON
// object.
struct Reply {
  int status = 0;
  std::string raw;
  http::Headers h;
  Json body() const { return !raw.empty() && raw[0] == '{' ? parseJson(raw) : Json(); }
  std::string err() const {
    Json b = body();
    return b.is_object() ? b.value("error", "") : "";
  }
};

class Decoy : public VaultTest {
 protected:
  std::string realTok, shown;  // a real session; the decoy folder
  std::unique_ptr<TestClock> clk;  // outlives TearDown, which puts the real clock back

  // The folder has to exist before setDecoy() is called, as a missing one is refused with
  // decoyBadFolder.
  void SetUp() override {
    VaultTest::SetUp();
    seedWithBase();
    realTok = vaultCreateIter(amy, kReal, kTestIter).token;
    shown = amyRoot + "/Holiday";
    fs::create_directories(shown);
  }

  // A POST sends body as JSON unless raw holds bytes, which then go out unchanged. The route gets
  // the target without its query; with no '?' find() gives npos and substr() keeps the whole
  // string.
  Reply call(const std::string& method, const std::string& target, const Json& body, const std::string& tok,
             const std::string& raw = "") {
    http::Recorder w;
    auto r = http::makeRequest(method, target, method == "POST" && raw.empty() ? body.dump() : raw,
                               {{"X-Vault", tok}, {"X-TH", "1"}});
    // A refused request throws, and writeErr turns that into the error body the tests read through
    // err().
    try {
      vaultAPI(w, *r, target.substr(0, target.find('?')), amy);
    } catch (const std::exception& e) {
      writeErr(w, e);
    }
    return {w.code, w.body, w.sent};
  }
  Reply post(const std::string& route, const Json& body, const std::string& tok = "") {
    return call("POST", "/rapi/vault/" + route, body, tok);
  }
  Reply get(const std::string& routeAndQuery, const std::string& tok) {
    return call("GET", "/rapi/vault/" + routeAndQuery, Json(), tok);
  }
  // Uses the real session whatever session the test is looking at, and returns the raw text so
  // that callers can compare the exact reply.
  std::string setDecoy(const std::string& folder, const char* pass = kDecoy) {
    return post("decoy", {{"password", pass}, {"folder", folder}}, realTok).raw;
  }
  // Gives the token on success and the error text otherwise, so one call serves both the tests
  // that open a session and those that expect a refusal.
  std::string unlockWith(const char* pass) {
    Reply r = post("unlock", {{"password", pass}});
    return r.body().value("token", r.err());
  }
  std::string decoyTok() {
    EXPECT_EQ(setDecoy(shown), R"({"ok":true})");
    return unlockWith(kDecoy);
  }
  // The ids of a listing by name.
  std::map<std::string, std::string> ids(const std::string& tok, const std::string& parent = "") {
    std::map<std::string, std::string> out;
    const Json list = get("list?parent=" + parent, tok).body();
    for (auto& i : list["items"]) out[i["name"]] = i["id"];
    return out;
  }
  // bytes must not be empty, because call() takes an empty raw to mean that the JSON body is to be
  // sent.
  Reply part(const std::string& tok, const std::string& query, const std::string& bytes) {
    return call("POST", "/rapi/vault/upload?" + query, Json(), tok, bytes);
  }
  std::string meta() { return slurp(vdir(amyRoot) + "/vault.json"); }
};

// Both stored files keep their size whether or not a decoy is set, so the size alone doesn't tell.
// Only a very long folder path makes vault.json grow, and turning the decoy off brings the old
// size back.
TEST_F(Decoy, StoredFilesKeepTheirSizesAndTheHintNamesTheFolder) {
  const auto metaSize = meta().size();
  EXPECT_EQ(fs::file_size(vdir(amyRoot) + "/decoy.thv"), 1052u);
  EXPECT_EQ(get("decoy", realTok).raw, R"({"set":false,"folder":"","label":""})") << "the filler opens as nothing";

  EXPECT_EQ(setDecoy(shown), R"({"ok":true})");
  EXPECT_EQ(meta().size(), metaSize);
  EXPECT_EQ(fs::file_size(vdir(amyRoot) + "/decoy.thv"), 1052u);
  EXPECT_EQ(get("decoy", realTok).body(), Json({{"set", true}, {"folder", shown}, {"label", "amy/Holiday"}}));

  // A path too long for the padding is sealed whole, and still opens.
  std::string deep = amyRoot;
  while (deep.size() < 600) deep += "/" + std::string(60, 'd');
  // Each turn of the loop adds 61 characters, a slash and a 60-letter name, and it stops at 600 or
  // more. The whole path is thus long while each added name stays short enough for the file
  // system.
  fs::create_directories(deep);
  EXPECT_EQ(setDecoy(deep), R"({"ok":true})");
  EXPECT_GT(meta().size(), metaSize);
  EXPECT_EQ(get("decoy", realTok).body()["folder"], deep);
  EXPECT_EQ(sess(amy, unlockWith(kDecoy))->droot, deep);

  EXPECT_EQ(post("decoy", {{"off", true}}, realTok).raw, R"({"ok":true})");
  EXPECT_EQ(meta().size(), metaSize);
  EXPECT_EQ(fs::file_size(vdir(amyRoot) + "/decoy.thv"), 1052u);
  EXPECT_EQ(get("decoy", realTok).body()["set"], false);
  // Once switched off, the decoy passcode gets the same answer as a wrong one.
  EXPECT_EQ(unlockWith(kDecoy), "E:vaultBadPw:");
  EXPECT_FALSE(sess(amy, unlockWith(kReal))->decoy);
}

TEST_F(Decoy, SettingRefusals) {
  put(amyRoot + "/note.txt");
  fs::create_directories(base.file("ben/theirs"));
  // The first three rows pair a good folder with a bad passcode, the others a good passcode with a
  // bad folder. "/Holiday/.." is amyRoot spelled differently, so comparing the text of the paths
  // would not catch it.
  struct Case {
    const char* pass;
    std::string folder, want;
  } cases[] = {
      {kReal, shown, "decoySame"},
      {"1234", shown, "vaultShortPw"},
      {"11111111", shown, "pinWeak"},
      {kDecoy, amyRoot, "decoyBadFolder"},
      {kDecoy, amyRoot + "/Holiday/..", "decoyBadFolder"},
      {kDecoy, amyRoot + "/note.txt", "decoyBadFolder"},
      {kDecoy, amyRoot + "/missing", "decoyBadFolder"},
      {kDecoy, amyRoot + "/" + std::string(5000, 'x'), "decoyBadFolder"},
      {kDecoy, "../", "outside"},
      {kDecoy, base.file("ben/theirs"), "outside"},
  };
  // Compared once at the end, so a write by one of the refused requests below shows up.
  const std::string before = meta();
  for (auto& c : cases) {
    Reply r = post("decoy", {{"password", c.pass}, {"folder", c.folder}}, realTok);
    // Matches only up to the second colon, so detail after the code doesn't matter. The folder is
    // cut to 80 characters to keep the 5000-letter name out of the failure message.
    EXPECT_TRUE(r.err().starts_with("E:" + c.want + ":")) << c.folder.substr(0, 80) << " " << r.raw;
  }
  // The vault folder itself and what is in it are refused too, whichever rule says so.
  for (const std::string& f : {vdir(amyRoot), vdir(amyRoot) + "/."})
    EXPECT_NE(post("decoy", {{"password", kDecoy}, {"folder", f}}, realTok).err(), "") << f;
  EXPECT_EQ(meta(), before) << "no refusal writes anything";
}

TEST_F(Decoy, ADecoySessionSeesNoDecoyAndChangesNothing) {
  const std::string tok = decoyTok();
  // unlockWith() returns error text on failure; "E:vaultBadPw:" has 13 characters, so the length
  // proves this is a token before sess() is dereferenced below.
  ASSERT_EQ(tok.size(), 32u) << tok;
  EXPECT_TRUE(sess(amy, tok)->decoy);
  const std::string before = meta(), hint = slurp(vdir(amyRoot) + "/decoy.thv");
  EXPECT_EQ(get("decoy", tok).raw, R"({"set":false,"folder":"","label":""})");
  // The second body names amyRoot, which a real session is refused with decoyBadFolder. Here it
  // gets a plain ok, like the request to switch the decoy off, while both files keep their bytes.
  for (const Json& body : {Json{{"off", true}}, Json{{"password", "86420975"}, {"folder", amyRoot}}}) {
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(post("decoy", body, tok).raw, R"({"ok":true})");
    // The ok must also take its time: an immediate answer fails the test. steady_clock measures
    // real elapsed time.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 390ms);
  }
  EXPECT_EQ(meta(), before);
  EXPECT_EQ(slurp(vdir(amyRoot) + "/decoy.thv"), hint);
  EXPECT_TRUE(sess(amy, unlockWith(kDecoy))->decoy);
}

// Choosing the real passcode as the new one must look just like a mistyped current one, and must
// use up the same allowance. Otherwise the reply would tell the holder of a decoy session which
// passcode is the real one.
TEST_F(Decoy, ChangingThePasscodeInADecoySessionTestsNoGuessOfTheRealOne) {
  const std::string tok = decoyTok();
  // The real passcode as the new one, and a wrong current one, are wrong guesses.
  EXPECT_EQ(post("changepw", {{"password", kDecoy}, {"newPassword", kReal}}, tok).err(), "E:vaultBadPw:");
  EXPECT_EQ(post("changepw", {{"password", "86420975"}, {"newPassword", "13572468"}}, tok).err(), "E:vaultBadPw:");
  EXPECT_EQ(post("changepw", {{"password", kDecoy}, {"newPassword", "1"}}, tok).err(), "E:vaultShortPw:")
      << "a refused new passcode is no guess";
  // Two wrong guesses came before and the short passcode counted as none, so these three make
  // five. The next request is the first one the throttle refuses.
  for (int i = 0; i < 3; i++)
    EXPECT_EQ(post("changepw", {{"password", kDecoy}, {"newPassword", kReal}}, tok).err(), "E:vaultBadPw:");
  const int64_t derived = vDerivations();
  EXPECT_EQ(post("changepw", {{"password", kDecoy}, {"newPassword", kReal}}, tok).err(), "E:vaultTooMany:");
  EXPECT_EQ(vDerivations(), derived) << "nothing is derived once the throttle refuses";
  // Without this reset the throttle would refuse the valid change below as well.
  pinResetForTest();

  EXPECT_EQ(post("changepw", {{"password", kDecoy}, {"newPassword", "13572468"}}, tok).raw, R"({"ok":true})");
  EXPECT_EQ(unlockWith(kDecoy), "E:vaultBadPw:");
  EXPECT_TRUE(sess(amy, unlockWith("13572468"))->decoy);
  EXPECT_FALSE(sess(amy, unlockWith(kReal))->decoy) << "the real vault is untouched";
  EXPECT_EQ(get("decoy", realTok).body()["folder"], shown);
}

// Walks one decoy session through listing, serving, mkdir, rename and delete. The steps build on
// each other: later ones rely on names that earlier ones created.
TEST_F(Decoy, RoutesWorkOnTheFolderWithIdsOfTheSession) {
  put(shown + "/b.txt", "bee");
  put(shown + "/A.jpg", "not really");
  put(shown + "/sub/deep/c.txt", "sea");
  put(shown + "/.hidden", "h");
  // The link and .hidden must both be left out, which is why five entries on disk give a listing
  // of three.
  fs::create_symlink("/etc/passwd", shown + "/link");
  const std::string tok = decoyTok();

  Reply top = get("list", tok);
  Json items = top.body()["items"];
  ASSERT_EQ(items.size(), 3u) << top.raw;
  // Folders come before files, and the files follow by name.
  EXPECT_EQ(items[0]["name"], "sub");
  EXPECT_EQ(items[0]["kind"], "folder");
  EXPECT_EQ(items[0]["size"], 0);
  EXPECT_EQ(items[1]["name"], "A.jpg");
  EXPECT_EQ(items[2]["name"], "b.txt");
  EXPECT_EQ(items[2]["size"], 3);
  EXPECT_TRUE(top.body()["crumbs"].is_null());
  for (auto& i : items) EXPECT_EQ(i["id"].get<std::string>().size(), 16u);
  EXPECT_EQ(ids(tok), ids(tok)) << "ids stay for the session";
  const std::string other = unlockWith(kDecoy);
  EXPECT_NE(ids(other)["b.txt"], ids(tok)["b.txt"]) << "a new session makes new ids";

  // The id of "deep" can only be learned by listing "sub" first. The crumbs then run from the
  // outermost folder down to the listed one.
  const std::string sub = ids(tok)["sub"], deep = ids(tok, sub)["deep"];
  Json in = get("list?parent=" + deep, tok).body();
  EXPECT_EQ(in["crumbs"], Json::parse(R"([{"id":")" + sub + R"(","name":"sub"},{"id":")" + deep + R"(","name":"deep"}])"));

  // Unknown ids, ids of the other session, and absurd ones.
  for (const std::string& id : {std::string("zzzzzzzzzzzzzzzz"), ids(other)["b.txt"], std::string(1000, 'a')}) {
    EXPECT_EQ(get("list?parent=" + id, tok).err(), "E:noFile:");
    EXPECT_EQ(get("file?id=" + id, tok).err(), "E:noFile:");
  }
  EXPECT_EQ(get("file?id=" + sub, tok).err(), "E:noFile:") << "a folder is no file";

  Reply file = get("file?dl=1&id=" + ids(tok)["b.txt"], tok);
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.raw, "bee");
  EXPECT_EQ(file.h.get("Cache-Control"), "no-store");
  EXPECT_EQ(file.h.get("Content-Security-Policy"), "sandbox");
  EXPECT_EQ(file.h.get("Content-Disposition"), "attachment; filename*=UTF-8''b.txt");

  // New folders and renames take free names; a rename to the same name changes nothing.
  Json made = post("mkdir", {{"name", "sub"}}, tok).body();
  EXPECT_EQ(made["ok"], true);
  // "sub" is taken, so the new folder gets a number, and the id in the reply is the one a listing
  // shows for that numbered name.
  EXPECT_TRUE(fs::is_directory(shown + "/sub (1)"));
  EXPECT_EQ(modeOf(shown + "/sub (1)") & 0700, 0700);
  EXPECT_EQ(ids(tok)["sub (1)"], made["id"]);
  EXPECT_EQ(post("rename", {{"id", ids(tok)["b.txt"]}, {"name", "A.jpg"}}, tok).raw, R"({"ok":true})");
  // The number goes before the extension: A.jpg is taken, so b.txt becomes "A (1).jpg".
  EXPECT_EQ(slurp(shown + "/A (1).jpg"), "bee");
  // The file must not count its own name as taken, or it would be moved to a numbered one.
  EXPECT_EQ(post("rename", {{"id", ids(tok)["A.jpg"]}, {"name", "A.jpg"}}, tok).raw, R"({"ok":true})");
  EXPECT_EQ(slurp(shown + "/A.jpg"), "not really");
  EXPECT_EQ(post("rename", {{"id", ""}, {"name", "x"}}, tok).err(), "E:noFile:") << "the folder itself stays";
  EXPECT_EQ(post("nosuch", Json::object(), tok).err(), "E:badAction:");

  // A folder goes with its content and counts once; a gone id still counts; the rest nothing.
  Json del = post("delete", {{"ids", {sub, sub, "", 7, "zzzzzzzzzzzzzzzz"}}}, tok).body();
  // The first sub removes the tree and counts 1, the second finds it gone and counts 1 more; "", 7
  // and the unknown id add 0.
  EXPECT_EQ(del, Json({{"ok", true}, {"n", 2}}));
  EXPECT_FALSE(fs::exists(shown + "/sub"));
  EXPECT_TRUE(fs::is_directory(shown)) << "the decoy folder itself is never removed";

  // The folder renamed away: everything answers vaultBroken, and the decoy no longer opens.
  fs::rename(shown, amyRoot + "/elsewhere");
  EXPECT_EQ(get("list", tok).err(), "E:vaultBroken:");
  EXPECT_EQ(post("mkdir", {{"name", "x"}}, tok).err(), "E:vaultBroken:");
  // A decoy whose folder is missing answers like a wrong passcode instead of reporting a broken
  // vault.
  EXPECT_EQ(unlockWith(kDecoy), "E:vaultBadPw:");
}

TEST_F(Decoy, LinksPutInTheWayLeadNowhereOutside) {
  const std::string outside = amyRoot + "/private";
  put(outside + "/secret.txt", "secret");
  put(shown + "/sub/a.txt", "a");
  put(shown + "/keep.txt", "k");
  const std::string tok = decoyTok();
  // The ids are fetched before anything is swapped, so the requests below name entries whose paths
  // have come to lead elsewhere.
  const std::string sub = ids(tok)["sub"], a = ids(tok, sub)["a.txt"], keep = ids(tok)["keep.txt"];

  // The sub-folder swapped for a link to a folder outside after it was shown.
  fs::remove_all(shown + "/sub");
  fs::create_directory_symlink(outside, shown + "/sub");
  // Gives the outside folder a file with the name that id a stands for. Following the link would
  // now find it, so the refusals below can't come from a file that is merely missing.
  put(outside + "/a.txt", "outside a");
  EXPECT_EQ(get("list?parent=" + sub, tok).err(), "E:noFolder:");
  EXPECT_EQ(get("file?id=" + a, tok).err(), "E:noFile:");
  EXPECT_EQ(post("rename", {{"id", a}, {"name", "b.txt"}}, tok).err(), "E:noFile:");
  EXPECT_EQ(post("mkdir", {{"name", "n"}, {"parent", sub}}, tok).err(), "E:noFolder:");
  // Counts 0, unlike the gone id in the routes test, because the way to this file leads through a
  // link.
  EXPECT_EQ(post("delete", {{"ids", {a}}}, tok).body()["n"], 0);
  EXPECT_EQ(post("delete", {{"ids", {sub}}}, tok).body()["n"], 1) << "the link itself goes";
  // symlink_status looks at the link itself, not at the folder it points to.
  EXPECT_FALSE(fs::exists(fs::symlink_status(shown + "/sub")));
  EXPECT_EQ(slurp(outside + "/secret.txt"), "secret");
  EXPECT_EQ(slurp(outside + "/a.txt"), "outside a");

  // A file swapped for a link is not served.
  fs::remove(shown + "/keep.txt");
  fs::create_symlink(outside + "/secret.txt", shown + "/keep.txt");
  EXPECT_EQ(get("file?id=" + keep, tok).err(), "E:noFile:");

  // The decoy folder itself swapped for a link to somewhere else.
  fs::rename(shown, amyRoot + "/was");
  // The path still names a folder, so checking that it exists and is a directory would not be
  // enough to refuse it.
  fs::create_directory_symlink(outside, shown);
  EXPECT_EQ(get("list", tok).err(), "E:vaultBroken:");
  EXPECT_EQ(slurp(outside + "/secret.txt"), "secret");
}

TEST_F(Decoy, UploadsStayOnTheGridDropExtraBytesAndTakeFreeNames) {
  put(shown + "/big.bin", "taken");
  const std::string tok = decoyTok();
  const std::string bytes = std::string(100000, 'a') + std::string(100000, 'b');
  const std::string total = std::to_string(bytes.size());
  // 100000 bytes are one full chunk of 65536 and 34464 bytes over. The reply counts them all, but
  // a resumed upload can only continue from a multiple of 65536.
  Json r = part(tok, "offset=0&total=" + total + "&name=big.bin", bytes.substr(0, 100000)).body();
  ASSERT_EQ(r["done"], 100000) << r.dump();
  const std::string uid = r["uid"];
  std::string tmp;
  for (auto& e : fs::directory_iterator(shown))
    if (e.path().filename().string().starts_with(".tarnhold-up-")) tmp = e.path().string();
  ASSERT_FALSE(tmp.empty());
  EXPECT_EQ(modeOf(tmp), 0644u);
  EXPECT_EQ(ids(tok).count(fs::path(tmp).filename().string()), 0u) << "the upload is hidden";

  // Offset 131072 is on the grid but past the 100000 bytes received. The answer is 409 with the
  // last full chunk boundary, and the temporary file is cut back to it.
  Reply gap = part(tok, "offset=131072&total=" + total + "&uid=" + uid, "x");
  EXPECT_EQ(gap.status, 409);
  EXPECT_EQ(gap.body(), Json({{"error", "E:uploadGap:"}, {"have", 65536}, {"uid", uid}}));
  EXPECT_EQ(fs::file_size(tmp), 65536u);
  // 1000 is no multiple of 65536, so this is a bad request and not a gap.
  EXPECT_EQ(part(tok, "offset=1000&total=" + total + "&uid=" + uid, "x").err(), "E:badAction:");
  EXPECT_EQ(part(tok, "offset=0&total=-1&name=x", "x").err(), "E:badAction:");

  // Resumes at 65536 with the remaining 134464 bytes and 5 more. Only the bytes up to the total of
  // 200000 are kept, and the existing big.bin moves the result to a numbered name.
  Json done = part(tok, "offset=65536&total=" + total + "&uid=" + uid, bytes.substr(65536) + "EXTRA").body();
  EXPECT_EQ(done["done"], bytes.size());
  EXPECT_EQ(done["name"], "big (1).bin");
  EXPECT_EQ(slurp(shown + "/big (1).bin"), bytes) << "the extra bytes are dropped";
  EXPECT_FALSE(fs::exists(tmp));
  EXPECT_EQ(ids(tok)["big (1).bin"], done["id"]);

  // An abandoned upload is swept with its file.
  clk = std::make_unique<TestClock>(now());
  setClock(clk.get());
  Json left = part(tok, "offset=0&total=10&name=left.bin", "12345").body();
  ASSERT_EQ(left["done"], 5);
  clk->advance(std::chrono::seconds(1801));
  vaultSweepOnce();
  for (auto& e : fs::directory_iterator(shown))
    EXPECT_FALSE(e.path().filename().string().starts_with(".tarnhold-up-")) << e.path();
}

TEST_F(Decoy, ImportsRefuseTheDecoyAndTheVault) {
  put(amyRoot + "/in/one.txt");
  put(amyRoot + "/in/two.txt");
  put(shown + "/x.txt");
  const std::string tok = decoyTok();
  // amyRoot is refused because it contains both the decoy folder and the vault, the others because
  // they are one of the two or lie inside.
  for (const std::string& p : {shown, amyRoot + "/" , vdir(amyRoot), vdir(amyRoot) + "/index.thv"})
    EXPECT_EQ(post("import", {{"path", p}, {"parent", ""}}, tok).err(), "E:badAction:") << p;
  EXPECT_EQ(post("import", {{"path", amyRoot + "/in"}, {"parent", "zzzzzzzzzzzzzzzz"}}, tok).err(), "E:noFile:");
  EXPECT_TRUE(fs::exists(amyRoot + "/in/one.txt"));
  // An import moves: the two files are counted, the folder isn't, and the source disappears.
  EXPECT_EQ(post("import", {{"path", amyRoot + "/in"}, {"parent", ""}}, tok).raw, R"({"ok":true,"n":2})");
  EXPECT_EQ(slurp(shown + "/in/two.txt"), "x");
  EXPECT_FALSE(fs::exists(amyRoot + "/in"));
}

TEST_F(Decoy, PathHelpers) {
  // "/a/bc" begins with the text "/a/b" but is a sibling, so the comparison must go by path
  // components. A relative base with an absolute path has no answer and gives "".
  struct {
    std::string base, p, want;
  } rel[] = {{"/a/b", "/a/b", "."},      {"/a/b", "/a/b/c/d", "c/d"}, {"/a/b/", "/a/b/c", "c"},
             {"/a/b", "/a/x", "../x"},  {"/a/b", "/", "../.."},      {"a", "/a", ""},
             {"/a/b", "/a/bc", "../bc"}};
  for (auto& c : rel) EXPECT_EQ(relTo(c.base, c.p), c.want) << c.base << " " << c.p;
  EXPECT_EQ(folderLabel(amy, ""), "");
  EXPECT_EQ(folderLabel(amy, amyRoot), "amy/.");
  EXPECT_EQ(folderLabel(amy, amyRoot + "/Photos/2024"), "amy/Photos/2024");
  // Outside the person's own root only the last component is shown.
  EXPECT_EQ(folderLabel(amy, base.file("ben/x")), "x");
}

// Calls the helper three times with one more condition met each time: first without container
// mode, then with a parent owned by root, and last with a parent owned by another user. Only the
// last call may change owners.
TEST_F(Decoy, NewFilesGoToTheFolderOwnerInContainerMode) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files over";
  const std::string parent = base.file("drop"), tree = parent + "/tree", outside = base.file("outside.txt");
  put(tree + "/sub/f.txt");
  put(outside);
  fs::create_symlink(outside, tree + "/sub/link");
  ::chmod((tree + "/sub/f.txt").c_str(), 0600);
  // lstat reads the owner of a link itself, which the check of "/sub/link" needs.
  auto owner = [](const std::string& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_uid;
  };
  fixDownloadOwner(parent, tree);
  EXPECT_EQ(owner(tree), 0u) << "outside container mode nothing changes";

  EnvVar docker("TARNHOLD_DOCKER", "1");
  fixDownloadOwner(parent, tree);
  EXPECT_EQ(owner(tree), 0u) << "a parent of root's keeps everything root's";
  // Asserted because the expectations below mean nothing if the parent still belongs to root. The
  // file started at mode 0600, so the 0664 further down shows that its mode was widened too.
  ASSERT_EQ(::chown(parent.c_str(), 4321, 4321), 0);
  fixDownloadOwner(parent, tree);
  for (const std::string& p : {tree, tree + "/sub", tree + "/sub/f.txt", tree + "/sub/link"})
    EXPECT_EQ(owner(p), 4321u) << p;
  EXPECT_EQ(modeOf(tree + "/sub"), 0775u);
  EXPECT_EQ(modeOf(tree + "/sub/f.txt"), 0664u);
  EXPECT_EQ(owner(outside), 0u) << "a link's target is left alone";
}

}  // namespace
