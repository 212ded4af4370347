/*
 * Checks the notice lists: adding, ageing, marking as read, and storage in notify.json.
 * notifyAdd() takes a key, "@owner" or a person's id, and notifyList() finds the list for a
 * device, so the owner's devices share one. Time comes from a test clock, which lets a test jump
 * 91 days. Resetting the module in mid-test makes it read the file again, which is how persistence
 * is shown.
 */
#include "server/notify.h"

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/fs.h"
#include "household/space.h"
#include "server/state.h"
#include "support/apicall.h"
#include "support/tempdir.h"

namespace th::test {
namespace {

struct NotifyTest : ::testing::Test {
  DataDirFixture data;
  TestClock clock{1'800'000'000};
  Device phone{.ID = "d1", .Name = "phone", .Role = "admin"};
  Device laptop{.ID = "d2", .Name = "laptop", .Role = "admin"};
  Device member{.ID = "d3", .Name = "tab", .Role = "guest", .User = "ua"};

  NotifyTest() {
    setClock(&clock);
    notifyResetForTest();
    registerHouseholdRoutes();
  }
  ~NotifyTest() override {
    notifyResetForTest();
    // The global clock pointer refers to a member of this fixture, so it must be cleared before
    // that member is destroyed.
    setClock(nullptr);
  }
  // A time of 0 means that notifyAdd() fills in the current time, as the check for 1'800'000'000
  // further down shows.
  static Notice note(const std::string& name, int64_t time = 0) {
    return Notice{.Kind = "policy", .From = "Mom", .Name = name, .Time = time};
  }
  std::vector<std::string> names(const Device& d) {
    std::vector<std::string> out;
    for (auto& n : notifyList(d).first) out.push_back(n["name"]);
    return out;
  }
};

TEST_F(NotifyTest, KeepsTheNewestHundredWithinNinetyDays) {
  // With 101 additions and room for 100, n1 is dropped. The list is returned newest first, so it
  // runs from n101 to n2.
  for (int i = 1; i <= 101; i++) notifyAdd("@owner", note("n" + std::to_string(i)));
  auto list = names(phone);
  ASSERT_EQ(list.size(), 100u);
  EXPECT_EQ(list.front(), "n101");
  EXPECT_EQ(list.back(), "n2");

  // A notice 91 days old goes at the next addition, however few are stored.
  notifyAdd("ua", note("old"));
  clock.advance(std::chrono::hours(24 * 91));
  // Reading does not remove old notices; the 91-day-old one is still listed until something is
  // added.
  EXPECT_EQ(names(member), std::vector<std::string>{"old"});
  notifyAdd("ua", note("new"));
  EXPECT_EQ(names(member), std::vector<std::string>{"new"});
  // A producer's own time older than 90 days is dropped at once.
  notifyAdd("ua", note("stale", now() - kNoticeAge - 1));
  EXPECT_EQ(names(member), std::vector<std::string>{"new"});
}

TEST_F(NotifyTest, ReadOneOrAllAndTheCountFollows) {
  notifyAdd("@owner", note("a"));
  notifyAdd("@owner", note("b"));
  notifyAdd("@owner", note("c"));
  auto [items, unread] = notifyList(phone);
  EXPECT_EQ(unread, 3);
  // The newest comes first, so the order is c, b, a and index 1 is "b".
  std::string id = items[1]["id"];
  EXPECT_EQ(id.size(), 8u);
  EXPECT_EQ(items[1]["time"], 1'800'000'000);

  ApiReply r = callApi("/rapi/notify/read", {{"id", id}}, phone);
  EXPECT_EQ(r.body, Json({{"ok", true}, {"unread", 2}}));
  // The owner's devices share one list.
  EXPECT_EQ(notifyList(laptop).first[1]["read"], true);
  // An id that matches nothing is not an error: the reply is ok and the count stays 2. Leaving the
  // id out marks the whole list.
  EXPECT_EQ(callApi("/rapi/notify/read", {{"id", "nomatch"}}, laptop).body, Json({{"ok", true}, {"unread", 2}}));
  EXPECT_EQ(callApi("/rapi/notify/read", Json::object(), laptop).body, Json({{"ok", true}, {"unread", 0}}));
  EXPECT_EQ(notifyUnread(phone), 0);
  r = callApi("/rapi/notify/list", Json::object(), phone);
  EXPECT_EQ(r.body["unread"], 0);
  EXPECT_EQ(r.body["items"].size(), 3u);
  EXPECT_EQ(notifyUnread(member), 0);
}

TEST_F(NotifyTest, ShareNoticesAreGoneWithTheirShare) {
  mutate([](State& s) {
    s.Shares = {Share{.ID = "s1", .Path = "/h/a", .From = "", .To = "ua"},
                Share{.ID = "s2", .Path = "/h/b", .From = "", .To = "ub"}};
  });
  notifyAdd("ua", Notice{.Kind = "share", .Name = "a", .Path = "/h/a", .Dir = true, .Share = "s1"});
  notifyAdd("ua", Notice{.Kind = "share", .Name = "b", .Share = "s2"});  // addressed to someone else
  notifyAdd("ua", Notice{.Kind = "share", .Name = "c"});
  Json items = notifyList(member).first;
  // This is "c", which names no share at all and so cannot be gone. "b" names a share that exists
  // but is addressed to "ub", which counts as gone for "ua".
  EXPECT_FALSE(items[0].contains("gone"));
  EXPECT_EQ(items[1]["gone"], true);
  // The exact comparison also shows that "read" and "gone" are left out while they are false.
  EXPECT_EQ(items[2], Json({{"id", items[2]["id"]}, {"kind", "share"}, {"from", ""}, {"name", "a"}, {"path", "/h/a"},
                            {"dir", true}, {"share", "s1"}, {"time", 1'800'000'000}}));
  mutate([](State& s) { s.Shares.clear(); });
  EXPECT_EQ(notifyList(member).first[2]["gone"], true);
}

TEST_F(NotifyTest, TheFileSurvivesAndAnEmptyKeyStoresNothing) {
  notifyAdd("", note("x"));
  EXPECT_FALSE(pathExists(data.file("notify.json")));
  // A guest with no person has no key, so its list is empty.
  EXPECT_EQ(notifyList(Device{.Role = "guest"}).second, 0);
  notifyAdd("ua", note("kept"));
  EXPECT_EQ(fileSize(data.file("notify.json")).value_or(0) > 0, true);
  // Drops what is held in memory, so the next read has to come from the file.
  notifyResetForTest();
  EXPECT_EQ(names(member), std::vector<std::string>{"kept"});

  writeFileDirect(data.file("notify.json"), "{not json", 0600);
  notifyResetForTest();
  EXPECT_TRUE(names(member).empty());
  // A broken file reads as empty and must not block later additions; the reset after this proves
  // that a readable file was written over it.
  notifyAdd("ua", note("fresh"));
  notifyResetForTest();
  EXPECT_EQ(names(member), std::vector<std::string>{"fresh"});
}

}  // namespace
}  // namespace th::test
