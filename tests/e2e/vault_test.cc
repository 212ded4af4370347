/*
 * Sends requests to the vault's HTTP routes on a running server, as several household members, and
 * checks the replies, the log, the stored index and the files on disk. Each test calls start()
 * first, then gets a token by creating, recovering or unlocking a vault and passes it on with
 * every later request that needs an open session. A token belongs to one person's session and
 * lasts until that person locks it. Replies compared through dump() are compared as text, so the
 * order of their keys counts as well.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "base/http/http.h"
#include "support/vaulthouse.h"

// The vault's routes against the real binary.
namespace th::test {
namespace {

namespace fs = std::filesystem;

class VaultE2E : public VaultHouse {};

TEST_F(VaultE2E, StatusCreateUnlockRecoverLockAndTokens) {
  start();
  EXPECT_EQ(vget(own, "status").dump(),
            R"({"exists":false,"unlocked":false,"available":true,"policyOff":false})");
  // From here on cy has no folder to hold a vault, which is what turns "available" to false; the
  // other members are not affected.
  fs::remove_all(cy.folder);
  EXPECT_EQ(vget(cy, "status")["available"], false);

  Json made = vpost(own, "create", {{"password", kPass}});
  ASSERT_TRUE(made.contains("token")) << made.dump();
  // Kept to the end of the test, where the log is searched for it.
  const std::string ownTok = made["token"];
  EXPECT_EQ(made["code"].get<std::string>().size(), 39u);
  EXPECT_EQ(ownTok.size(), 32u);
  EXPECT_EQ(vget(own, "status", ownTok).dump(), R"({"exists":true,"unlocked":true,"available":true,"policyOff":false})");
  // "unlocked" describes the token sent, not the person: with the session open but no token in the
  // request, the answer is still false.
  EXPECT_EQ(vget(own, "status")["unlocked"], false);
  EXPECT_EQ(vget(own, "list?vt=" + ownTok)["items"], Json::array()) << "the token also travels in the query";

  // The header wins over the query.
  EXPECT_EQ(vget(own, "list?vt=" + ownTok, "AAAA")["error"], "E:vaultLocked:");
  // The reverse pairing: a wrong token in the query does no harm while the header carries a good
  // one.
  EXPECT_TRUE(vget(own, "list?vt=AAAA", ownTok)["items"].is_array());

  // Another person's device cannot use the owner's token, nor end the owner's session.
  EXPECT_EQ(vget(amy, "list", ownTok)["error"], "E:vaultLocked:");
  // Lock answers ok whether or not it ended a session, so these three replies prove nothing by
  // themselves; the listing after them shows that the owner's session is still open.
  EXPECT_EQ(vpost(amy, "lock", Json::object(), ownTok).dump(), R"({"ok":true})");
  EXPECT_EQ(vpost(own, "lock", Json::object(), "NOSUCHTOKEN").dump(), R"({"ok":true})");
  EXPECT_EQ(vpost(own, "lock", Json::object()).dump(), R"({"ok":true})");
  EXPECT_TRUE(vget(own, "list", ownTok)["items"].is_array()) << "the owner's session still works";
  // The lock route reads the header only.
  EXPECT_EQ(own.c->postJSON("/rapi/vault/lock?vt=" + ownTok, "{}").body, R"({"ok":true})");
  // The session outlived a lock request that had the right token in its query. The next request
  // sends the same token in the header, and that one ends it.
  EXPECT_TRUE(vget(own, "list", ownTok)["items"].is_array());
  EXPECT_EQ(vpost(own, "lock", Json::object(), ownTok).dump(), R"({"ok":true})");
  EXPECT_EQ(vget(own, "list", ownTok)["error"], "E:vaultLocked:");
  EXPECT_EQ(vget(own, "status", ownTok)["unlocked"], false);

  // Five wrong passcodes, then even the right one waits.
  for (int i = 0; i < 5; i++) EXPECT_EQ(vpost(ben, "unlock", {{"password", "97531864"}})["error"], "E:vaultBadPw:");
  // The five failures used up ben's tries, so the sixth is refused before its passcode matters.
  // They count for ben alone: amy's wrong passcode further down still gets E:vaultBadPw:.
  EXPECT_EQ(vpost(ben, "unlock", {{"password", kPass}})["error"], "E:vaultTooMany:");

  // Recovery sets a new passcode and opens the vault.
  Json rec = vpost(amy, "recover", {{"code", amyCode}, {"password", "86429753"}});
  // Must stop here on failure, because rec["token"] is read below and again in the log search.
  ASSERT_TRUE(rec.contains("token")) << rec.dump();
  EXPECT_TRUE(vget(amy, "list", rec["token"])["items"].is_array());
  // kPass opened amy's vault until the recovery replaced it.
  EXPECT_EQ(vpost(amy, "unlock", {{"password", kPass}})["error"], "E:vaultBadPw:");
  const std::string amyTok = unlock(amy, "86429753");
  EXPECT_EQ(vget(amy, "status?vt=" + amyTok)["unlocked"], true);

  // Routes of other parts of the vault, and unknown ones.
  EXPECT_EQ(vpost(amy, "nosuch", Json::object(), amyTok)["error"], "E:badAction:");
  // Without a token even an unknown action answers E:vaultLocked:, so the session is checked
  // before the action's name.
  EXPECT_EQ(vpost(amy, "nosuch", Json::object())["error"], "E:vaultLocked:");
  EXPECT_EQ(amy.c->get("/rapi/vault/mkdir", withToken(amyTok)).status, 405);

  // The tokens never reach the log, nor does any query string.
  const std::string log = srv->log() + srv->output();
  // Several requests above carried a token as vt= in the query, so a logged query string would
  // show up here.
  EXPECT_EQ(log.find("vt="), std::string::npos);
  for (const std::string& t : {ownTok, amyTok, rec["token"].get<std::string>()})
    EXPECT_EQ(log.find(t), std::string::npos) << t;
}

// Follows files through the vault: upload in parts, naming, listing, download, and then a long run
// of bad requests that must leave the index unchanged.
TEST_F(VaultE2E, UploadListAndDownload) {
  start();
  const std::string tok = unlock(amy);
  const std::string docs = mkdir(amy, tok, "docs"), sub = mkdir(amy, tok, "sub", docs);

  // 10 MiB in 4 MiB parts, with a repeated part and a wrong offset in between.
  const std::string big = noise(10 << 20, 7);
  const std::string total = std::to_string(big.size());
  // Splits 10485760 bytes at offsets 0, 4194304 and 8388608, so the last part is only 2 MiB long.
  const int64_t step = 4 << 20;
  // A first part has no uid; the server hands one out, and every later part must name it. The
  // reply holds just uid and done while bytes are still to come.
  Json r = parseJson(part(amy, tok, "offset=0&total=" + total + "&name=big.bin&parent=" + docs, big.substr(0, step)).body);
  ASSERT_EQ(r.size(), 2u) << r.dump();
  const std::string uid = r["uid"];
  EXPECT_EQ(r["done"], step);
  // Sending offset 0 again does not rewrite the part. The 409 reports in "have" how far the upload
  // has got, 4194304, which is where a client should resume.
  Response again = part(amy, tok, "offset=0&total=" + total + "&uid=" + uid, big.substr(0, step));
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(parseJson(again.body), Json({{"error", "E:uploadGap:"}, {"have", step}, {"uid", uid}}));
  EXPECT_EQ(parseJson(part(amy, tok, "offset=1000&total=" + total + "&uid=" + uid, "x").body)["error"],
            "E:badAction:");
  // Continues at the offset that "have" named, which also shows that neither refused part
  // disturbed the upload.
  r = parseJson(part(amy, tok, "offset=" + std::to_string(step) + "&total=" + total + "&uid=" + uid,
                     big.substr(step, step))
                    .body);
  EXPECT_EQ(r, Json({{"uid", uid}, {"done", 2 * step}}));
  r = parseJson(part(amy, tok, "offset=" + std::to_string(2 * step) + "&total=" + total + "&uid=" + uid,
                     big.substr(2 * step))
                    .body);
  // Only the reply that completes the total adds id and name, and the file's id is the upload's
  // uid.
  EXPECT_EQ(r, Json({{"uid", uid}, {"done", big.size()}, {"id", uid}, {"name", "big.bin"}}));
  EXPECT_FALSE(fs::exists(vdir(amy) + "/" + uid + ".thv.part"));

  // Same names in one folder, an empty file, and a name needing percent-encoding.
  EXPECT_EQ(put(amy, tok, "a.txt", docs, "one")["name"], "a.txt");
  // A taken name gets its number before the extension.
  EXPECT_EQ(put(amy, tok, "a.txt", docs, "two")["name"], "a (1).txt");
  // Zero bytes still take one request, which both starts and completes the upload.
  Json empty = put(amy, tok, "empty", docs, "");
  EXPECT_EQ(empty["done"], 0);
  EXPECT_EQ(empty["name"], "empty");
  const std::string report = noise(200000, 8);
  const std::string reportID = put(amy, tok, "報告 final.pdf", "", report)["id"];
  put(amy, tok, "b.txt", "", "b");
  mkdir(amy, tok, "Zeta");

  // Listings: folders first, then by lower-cased name; crumbs from the top.
  Json top = vget(amy, "list", tok);
  // By plain byte order "Zeta" would come before "docs", since capitals sort first; comparing
  // lower-cased names puts it second.
  EXPECT_EQ(names(top), (std::vector<std::string>{"docs", "Zeta", "b.txt", "報告 final.pdf"}));
  EXPECT_TRUE(top["crumbs"].is_null());
  // The time is copied from the reply itself, so the comparison fixes every other field without
  // knowing the clock.
  EXPECT_EQ(top["items"][0], Json({{"id", docs}, {"name", "docs"}, {"kind", "folder"}, {"size", 0},
                                   {"mtime", top["items"][0]["mtime"]}}));
  EXPECT_EQ(top["items"][3]["kind"], "pdf");
  EXPECT_EQ(top["items"][3]["size"], report.size());
  Json inDocs = vget(amy, "list?parent=" + docs, tok);
  // "a (1).txt" precedes "a.txt" because a space sorts before a dot.
  EXPECT_EQ(names(inDocs), (std::vector<std::string>{"sub", "a (1).txt", "a.txt", "big.bin", "empty"}));
  EXPECT_EQ(inDocs["crumbs"], Json::parse(R"([{"id":")" + docs + R"(","name":"docs"}])"));
  Json inSub = vget(amy, "list?parent=" + sub, tok);
  EXPECT_EQ(inSub["items"], Json::array());
  EXPECT_EQ(inSub["crumbs"], Json::parse(R"([{"id":")" + docs + R"(","name":"docs"},{"id":")" + sub +
                                          R"(","name":"sub"}])"));
  Json unknown = vget(amy, "list?parent=zzzzzzzzzzzzzzzz", tok);
  // An unknown parent is not an error: it gives an empty list, with null crumbs as at the top
  // level.
  EXPECT_EQ(unknown.dump(), R"({"items":[],"crumbs":null})");

  // Downloads: whole, a range, as an attachment, and conditionally.
  Response whole = amy.c->get("/rapi/vault/file?id=" + uid + "&vt=" + tok);
  EXPECT_EQ(whole.status, 200);
  // Compared inside EXPECT_TRUE so that a failure does not print 10 MiB of noise.
  EXPECT_TRUE(whole.body == big) << "the download differs from the upload";
  EXPECT_EQ(whole.header("Cache-Control"), "no-store");
  EXPECT_EQ(whole.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(whole.header("Content-Security-Policy"), "sandbox");
  EXPECT_EQ(whole.header("Content-Disposition"), "");
  RequestOpts ranged = withToken(tok);
  // Both ends of a byte range are included, so 100000-100099 is 100 bytes.
  ranged.headers.push_back({"Range", "bytes=100000-100099"});
  Response piece = amy.c->get("/rapi/vault/file?id=" + reportID, ranged);
  EXPECT_EQ(piece.status, 206);
  EXPECT_TRUE(piece.body == report.substr(100000, 100));
  EXPECT_EQ(piece.header("Content-Type"), "application/pdf");
  Response dl = amy.c->get("/rapi/vault/file?dl=1&id=" + reportID, withToken(tok));
  // The name is sent as percent-encoded UTF-8: three bytes for each of the two Chinese characters
  // and %20 for the space.
  EXPECT_EQ(dl.header("Content-Disposition"), "attachment; filename*=UTF-8''%E5%A0%B1%E5%91%8A%20final.pdf");
  EXPECT_EQ(amy.c->get("/rapi/vault/file?dl=yes&id=" + reportID, withToken(tok)).header("Content-Disposition"), "");
  RequestOpts since = withToken(tok);
  // Sends back the time the server itself gave for this file, so nothing is newer and the reply is
  // 304.
  since.headers.push_back({"If-Modified-Since", dl.header("Last-Modified")});
  EXPECT_EQ(amy.c->get("/rapi/vault/file?id=" + reportID, since).status, 304);
  Response none = amy.c->get("/rapi/vault/file?id=" + empty["id"].get<std::string>(), withToken(tok));
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "");
  // A folder's id, an unknown id and a path that climbs out of the directory all get the same
  // answer. Escaping keeps the slash inside the id's value.
  for (const std::string& id : {docs, std::string("zzzzzzzzzzzzzzzz"), std::string("../index")})
    EXPECT_EQ(vget(amy, "file?id=" + http::queryEscape(id), tok)["error"], "E:noFile:") << id;

  // Bad input answers its code and leaves the index as it was.
  const std::vector<vEntry2> before = amyIndex();
  const std::string longUid(1000, 'u');
  // "code" is the bare error name; the loop below puts "E:" before it and ":" after it.
  struct Case {
    std::string query, body, code;
  };
  // Numbers must be plain digits: hex, an empty value, a plus sign (%2B) and a leading space (%20)
  // are refused, and so is 9223372036854775808, one more than a signed 64-bit integer holds. The
  // last two rows send a body longer than the total and one shorter than it.
  const std::vector<Case> uploads = {
      {"offset=-65536&total=10", "x", "badAction"},
      {"offset=0&total=-1", "x", "badAction"},
      {"offset=0&total=9223372036854775808", "x", "badAction"},
      {"offset=0x10000&total=10", "x", "badAction"},
      {"offset=%2B0&total=1&name=s", "x", "badAction"},
      {"offset=&total=1&name=s", "x", "badAction"},
      {"offset=0&total=%201&name=s", "x", "badAction"},
      {"offset=65536&total=70000&uid=" + longUid, "x", "badAction"},
      {"offset=0&total=1&name=a%01b", "x", "badName"},
      {"offset=0&total=1&name=" + std::string(201, 'n'), "x", "badName"},
      {"offset=0&total=1&name=%20", "x", "badName"},
      {"offset=0&total=1&name=f&parent=" + reportID, "x", "noFolder"},
      {"offset=0&total=1&name=f&parent=zzzzzzzzzzzzzzzz", "x", "noFolder"},
      {"offset=0&total=1&name=f", "xyz", "badAction"},
      {"offset=0&total=5&name=f", "xy", "badAction"},
  };
  for (auto& c : uploads)
    EXPECT_EQ(parseJson(part(amy, tok, c.query, c.body).body)["error"], "E:" + c.code + ":") << c.query;
  EXPECT_EQ(vpost(amy, "mkdir", {{"name", "x"}, {"parent", reportID}}, tok)["error"], "E:noFolder:");
  EXPECT_EQ(vpost(amy, "mkdir", {{"name", "a\tb"}}, tok)["error"], "E:badName:");
  EXPECT_EQ(vpost(amy, "mkdir", {{"name", std::string(10000, 'n')}}, tok)["error"], "E:badName:");
  EXPECT_EQ(vpost(amy, "rename", {{"id", reportID}, {"name", std::string(10000, 'n')}}, tok)["error"], "E:badName:");
  EXPECT_EQ(vpost(amy, "mkdir", {{"name", 5}}, tok)["error"], "E:badName:") << "a number reads as empty text";
  EXPECT_EQ(vpost(amy, "rename", {{"id", "zzzzzzzzzzzzzzzz"}, {"name", "x"}}, tok)["error"], "E:noFile:");
  Json manyIds = Json::array();
  // The list comes to about 889,000 bytes as JSON, which keeps it below the 1 MiB body limit
  // tested further down, so the ids themselves are what is being handled.
  for (int i = 0; i < 100000; i++) manyIds.push_back("i" + std::to_string(i));
  for (const Json& ids : {Json::array({1, nullptr, true}), Json(nullptr), Json("a"), manyIds})
    EXPECT_EQ(vpost(amy, "delete", {{"ids", ids}}, tok).dump(), R"({"ok":true,"n":0})") << ids.dump().substr(0, 40);
  // A body that is not JSON is refused before anything happens; one over 1 MiB too.
  Response cut = amy.c->post("/rapi/vault/rename", R"({"id":")" + reportID + R"(","name":"cut)", withToken(tok));
  // The body names a real file and lacks only its closing brace; the index comparison below would
  // show a rename that went through.
  EXPECT_EQ(cut.body, R"({"error":"E:badAction:"})");
  Json huge = {{"id", reportID}, {"name", "huge"}, {"pad", ""}};
  // With an empty pad the body has some length S. Adding 1048576 - S + 1 letters, one byte each,
  // makes it 1048577 bytes, a single byte over the limit.
  huge["pad"] = std::string(size_t(kChunk * 16) - huge.dump().size() + 1, 'p');
  ASSERT_EQ(huge.dump().size(), size_t(1 << 20) + 1);
  Response tooBig = call(amy, "rename", huge, tok);
  EXPECT_EQ(tooBig.status, 413);
  EXPECT_EQ(parseJson(tooBig.body)["error"], "E:tooBig:");
  const std::vector<vEntry2> after = amyIndex();
  // Must hold before the loop, which uses the same index for both lists.
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < after.size(); i++) EXPECT_EQ(vEntryJson(after[i]), vEntryJson(before[i]));
  std::vector<std::string> parts;
  for (auto& e : fs::directory_iterator(vdir(amy)))
    if (e.path().string().ends_with(".part")) parts.push_back(e.path().filename());
  EXPECT_EQ(parts.size(), 2u) << "only the two broken parts stay, for a resume or the sweeper";
}

// Renames first, then what still works once the vault is switched off by policy, and last the
// deletion of a folder tree.
TEST_F(VaultE2E, RenameDeleteAndTheVaultSwitchedOff) {
  start();
  const std::string tok = unlock(amy);
  const std::string top = mkdir(amy, tok, "top"), inner = mkdir(amy, tok, "inner", top);
  const std::string f1 = put(amy, tok, "one.jpg", inner, "1")["id"], f2 = put(amy, tok, "two.mp4", inner, "22")["id"];
  const std::string keep = put(amy, tok, "keep.txt", "", "k")["id"];
  const std::string notes = put(amy, tok, "notes.txt", "", "n")["id"];

  // The name is taken, so notes becomes "keep (1).txt"; the reply does not tell the new name, only
  // the listing does.
  EXPECT_EQ(vpost(amy, "rename", {{"id", notes}, {"name", "keep.txt"}}, tok).dump(), R"({"ok":true})");
  // A change of case alone gets no number: an entry does not clash with itself.
  EXPECT_EQ(vpost(amy, "rename", {{"id", keep}, {"name", "KEEP.TXT"}}, tok)["ok"], true);
  // Only the last component of a path given as a name is used.
  EXPECT_EQ(vpost(amy, "rename", {{"id", inner}, {"name", "/x/Inner"}}, tok)["ok"], true);
  EXPECT_EQ(names(vget(amy, "list", tok)), (std::vector<std::string>{"top", "keep (1).txt", "KEEP.TXT"}));
  EXPECT_EQ(names(vget(amy, "list?parent=" + top, tok)), (std::vector<std::string>{"Inner"}));

  // The household rule switches the vault off: nothing more goes in, everything comes out.
  ASSERT_EQ(own.c->postJSON("/rapi/admin/policy", R"({"key":"vault","on":false})").status, 200);
  EXPECT_EQ(vget(amy, "status", tok)["policyOff"], true);
  // Every action that would put something in is refused: upload, new folder, new vault, both
  // imports and the decoy. Listing, download, rename, passcode change and delete go on working
  // below.
  EXPECT_EQ(put(amy, tok, "more.txt", "", "m")["error"], "E:policyOff:");
  EXPECT_EQ(vpost(amy, "mkdir", {{"name", "more"}}, tok)["error"], "E:policyOff:");
  EXPECT_EQ(vpost(cy, "create", {{"password", kPass}})["error"], "E:policyOff:");
  EXPECT_EQ(vpost(amy, "import", {{"path", a + "/trip"}}, tok)["error"], "E:policyOff:");
  EXPECT_EQ(vpost(amy, "importjob", {{"paths", {a + "/trip"}}}, tok)["error"], "E:policyOff:");
  EXPECT_EQ(vpost(amy, "decoy", {{"password", "13572468"}}, tok)["error"], "E:policyOff:");
  EXPECT_EQ(names(vget(amy, "list?parent=" + inner, tok)), (std::vector<std::string>{"one.jpg", "two.mp4"}));
  EXPECT_EQ(amy.c->get("/rapi/vault/file?id=" + f2 + "&vt=" + tok).body, "22");
  EXPECT_EQ(vpost(amy, "rename", {{"id", keep}, {"name", "kept.txt"}}, tok)["ok"], true);
  EXPECT_EQ(vpost(amy, "changepw", {{"password", "11112222"}, {"newPassword", "86429753"}}, tok)["error"],
            "E:vaultBadPw:");
  // The session survives the change of passcode: the same token is used for the delete and the
  // lock that follow.
  EXPECT_EQ(vpost(amy, "changepw", {{"password", kPass}, {"newPassword", "86429753"}}, tok).dump(), R"({"ok":true})");

  // A folder goes with everything below it; only files count.
  ASSERT_TRUE(fs::exists(vdir(amy) + "/" + f1 + ".thv"));
  // The count of 2 is one.jpg and two.mp4; the folders top and inner go uncounted. The empty and
  // the unknown id are skipped, and the empty one does not stand for the top level, or keep and
  // notes would go too.
  Json del = vpost(amy, "delete", {{"ids", {top, "", "zzzzzzzzzzzzzzzz"}}}, tok);
  EXPECT_EQ(del.dump(), R"({"ok":true,"n":2})");
  for (auto& e : amyIndex()) EXPECT_TRUE(e.ID == keep || e.ID == notes) << e.Name;
  EXPECT_FALSE(fs::exists(vdir(amy) + "/" + f1 + ".thv"));
  EXPECT_FALSE(fs::exists(vdir(amy) + "/" + f2 + ".thv"));
  EXPECT_TRUE(fs::exists(vdir(amy) + "/" + keep + ".thv"));

  EXPECT_EQ(vpost(amy, "lock", Json::object(), tok).dump(), R"({"ok":true})");
  EXPECT_EQ(vget(amy, "list", tok)["error"], "E:vaultLocked:");
  const std::string again = unlock(amy, "86429753");
  // The renames are still there after a lock and an unlock with the new passcode.
  EXPECT_EQ(names(vget(amy, "list", again)), (std::vector<std::string>{"keep (1).txt", "kept.txt"}));
}

}  // namespace
}  // namespace th::test
