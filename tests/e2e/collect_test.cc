/*
 * Checks the listing that gathers all files of one kind below a folder. The tests lay out files on
 * disk, ask over HTTP through collect, and compare the paths in the order they came back. They
 * cover sorting, skipped folders, the size cap, caching and whose files the owner may see.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/http/http.h"
#include "support/household.h"

namespace th::test {
namespace {

namespace fs = std::filesystem;

class Collect : public Household {
 protected:
  static void file(const std::string& path, int64_t mtime) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "x";
    // Set after the write, which would otherwise leave the current time; the sort order tested
    // below depends on these values.
    struct timespec ts[2] = {{mtime, 0}, {mtime, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), ts, 0);
  }
  Json collect(Member& m, const std::string& path, const std::string& kind) {
    return get(m, "/rapi/collect?path=" + http::queryEscape(path) + "&kind=" + kind);
  }
  static std::vector<std::string> paths(const Json& reply) {
    // The server's order is kept, so comparing the whole vector tests the sorting as well as the
    // selection.
    std::vector<std::string> out;
    for (auto& it : reply["items"]) out.push_back(it["path"].get<std::string>());
    return out;
  }
};

TEST_F(Collect, DocumentsNewestFirstWithoutHiddenOrTrash) {
  start();
  const int64_t t = 1700000000;
  // By time the order is b (t + 3600), a (t), c (t - 3600), which differs from both the creation
  // order and the path order.
  file(owner + "/a.pdf", t);
  file(owner + "/office/b.docx", t + 3600);
  file(owner + "/office/deep/c.txt", t - 3600);
  file(owner + "/.secret/d.pdf", t);
  file(owner + "/$RECYCLE.BIN/e.pdf", t);
  file(owner + "/.tarnhold-trash/f.pdf", t);
  file(owner + "/.hidden.txt", t);
  file(owner + "/movie.mp4", t);
  Json r = collect(own, owner, "doc");
  EXPECT_EQ(paths(r), (std::vector<std::string>{owner + "/office/b.docx", owner + "/a.pdf", owner + "/office/deep/c.txt"}))
      << r.dump();
  EXPECT_EQ(r["items"][0]["dir"], "office");
  EXPECT_EQ(r["items"][2]["dir"], "office/deep");
  // dir is relative to the folder asked for, and a file lying directly in it has none.
  EXPECT_FALSE(r["items"][1].contains("dir"));
  EXPECT_EQ(r["items"][0]["doc"], true);
  EXPECT_EQ(r["truncated"], false);
  EXPECT_EQ(r["writable"], true);
  EXPECT_EQ(paths(collect(own, owner, "video")), (std::vector<std::string>{owner + "/movie.mp4"}));
  EXPECT_EQ(collect(own, owner, "audio")["error"], "E:badAction:");

  // A linked root reports paths below the link.
  fs::create_symlink(owner + "/office", base + "/worklink");
  EXPECT_EQ(paths(collect(own, base + "/worklink", "doc")),
            (std::vector<std::string>{base + "/worklink/b.docx", base + "/worklink/deep/c.txt"}));
}

TEST_F(Collect, CapCacheAndPrivateFolders) {
  start();
  for (int i = 0; i < 6000; ++i) std::ofstream(owner + "/v" + std::to_string(i) + ".mp4") << "";
  Json r = collect(own, owner, "video");
  // Of 6000 videos 5000 are returned, and truncated tells the caller that the list is incomplete.
  EXPECT_EQ(r["items"].size(), 5000u);
  EXPECT_EQ(r["truncated"], true);
  std::ofstream(owner + "/new.pdf") << "x";
  file(owner + "/old.pdf", 1600000000);
  Json d1 = collect(own, owner, "doc");
  std::ofstream(owner + "/later.pdf") << "x";  // arrives while the answer is cached
  // A fresh scan would include later.pdf, so an equal reply can only be the earlier answer served
  // again.
  EXPECT_EQ(collect(own, owner, "doc"), d1);

  // Persons' folders stay out of the owner's collection of the base until adminSees is on.
  file(a + "/trip/plan.pdf", 1700000000);
  Json before = collect(own, base, "doc");
  for (auto& p : paths(before)) EXPECT_EQ(p.find(a + "/"), std::string::npos) << p;
  ASSERT_FALSE(post(own, "/rapi/admin/policy", {{"key", "adminSees"}, {"on", true}}).contains("error"));
  // The same request was answered just before the switch, so that earlier answer must not be
  // reused once the policy has changed.
  auto after = paths(collect(own, base, "doc"));
  EXPECT_NE(std::find(after.begin(), after.end(), a + "/trip/plan.pdf"), after.end());
}

}  // namespace
}  // namespace th::test
