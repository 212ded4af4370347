/*
 * Checks how a language and a theme are chosen, stored and read back. Choices go in through the
 * /rapi/me routes and land in one of three places in the state, depending on the device: the
 * owner, a person or the device itself. The tests then read the state directly, or ask
 * personLang(), personTheme() and langForPath(), which must agree with what was stored.
 */
#include "server/lang.h"

#include <gtest/gtest.h>

#include "household/space.h"
#include "server/state.h"
#include "support/apicall.h"
#include "support/tempdir.h"

namespace th::test {
namespace {

// The three devices stand for the three storage places: an admin, a guest tied to person "ua", and
// a guest tied to nobody. The routes have to be registered before callApi() can reach them.
struct LangTest : ::testing::Test {
  DataDirFixture data;
  Device admin{.ID = "dA", .Name = "phone", .Role = "admin"};
  Device member{.ID = "dM", .Name = "tab", .Role = "guest", .User = "ua"};
  Device loose{.ID = "dL", .Name = "tv", .Role = "guest"};

  LangTest() {
    registerHouseholdRoutes();
    mutate([&](State& s) {
      s.Users = {User{.ID = "ua", .Name = "Amy"}};
      s.Devices = {admin, member, loose};
    });
  }
};

TEST_F(LangTest, AutoTakesTheLanguageFromTheLocale) {
  // Any Chinese locale gives zh-TW, in any letter case, and so does an empty one. Japanese gives
  // ja, and other languages fall to en.
  struct Case {
    std::string detected, lang;
  } cases[] = {{"ZH-cn", "zh-TW"}, {"zh-HK", "zh-TW"}, {"ja-JP", "ja"}, {"de-DE", "en"}, {"", "zh-TW"}};
  for (auto& c : cases) {
    ApiReply r = callApi("/rapi/me/lang", {{"pref", "auto"}, {"detected", c.detected}}, admin);
    EXPECT_EQ(r.body, Json({{"pref", "auto"}, {"lang", c.lang}})) << c.detected;
  }
  // An unsupported language and a missing "pref" are refused with the same code.
  EXPECT_EQ(callApi("/rapi/me/lang", {{"pref", "fr"}}, admin).error(), "E:badAction:");
  EXPECT_EQ(callApi("/rapi/me/lang", Json::object(), admin).error(), "E:badAction:");
}

TEST_F(LangTest, EachKindOfDeviceStoresInItsOwnPlace) {
  for (const Device* d : {&admin, &member, &loose}) {
    ApiReply r = callApi("/rapi/me/lang", {{"pref", "en"}}, *d);
    EXPECT_EQ(r.body, Json({{"pref", "en"}, {"lang", "en"}})) << d->ID;
  }
  callApi("/rapi/me/lang", {{"pref", "ja"}}, member);
  auto s = LoadState();
  EXPECT_EQ(s->Own->Lang, "en");
  EXPECT_EQ(s->Users[0].Lang, "ja");
  EXPECT_EQ(s->Users[0].LangPref, "ja");
  EXPECT_EQ(s->Devices[2].Lang, "en");
  EXPECT_EQ(s->Devices[1].Lang, "");  // a person's device keeps nothing of its own
  // Another device of the same person sees the person's choice.
  EXPECT_EQ(personLang(Device{.ID = "other", .Role = "guest", .User = "ua"}),
            std::make_pair(std::string("ja"), std::string("ja")));
}

TEST_F(LangTest, RemovedPersonReadsDefaultsAndChangesNothing) {
  Device orphan{.ID = "dO", .Role = "guest", .User = "gone"};
  // The whole encoded state is compared, so a write anywhere for the removed person would be
  // noticed.
  std::string before = encodeState(*LoadState());
  ApiReply r = callApi("/rapi/me/lang", {{"pref", "en"}}, orphan);
  EXPECT_EQ(r.body, Json({{"pref", "auto"}, {"lang", ""}}));
  EXPECT_EQ(callApi("/rapi/me/theme", {{"theme", "dark"}}, orphan).body, Json({{"theme", "auto"}}));
  EXPECT_EQ(encodeState(*LoadState()), before);
}

TEST_F(LangTest, ThemeRoundTripsPerPerson) {
  EXPECT_EQ(callApi("/rapi/me/theme", {{"theme", "dark"}}, member).body, Json({{"theme", "dark"}}));
  EXPECT_EQ(personTheme(Device{.ID = "x", .Role = "guest", .User = "ua"}), "dark");
  EXPECT_EQ(personTheme(admin), "auto");
  EXPECT_EQ(callApi("/rapi/me/theme", {{"theme", "light"}}, admin).body, Json({{"theme", "light"}}));
  EXPECT_EQ(callApi("/rapi/me/theme", {{"theme", "blue"}}, admin).error(), "E:badAction:");
  EXPECT_EQ(callApi("/rapi/me/theme", {{"theme", "auto"}}, member).body, Json({{"theme", "auto"}}));
  // Choosing "auto" removes the stored value, so the key disappears from the person's JSON.
  EXPECT_FALSE(toJson(LoadState()->Users[0]).contains("theme"));
  // A stored value that is not a known theme reads as "auto", although the route would have
  // refused it.
  mutate([](State& s) { s.owner().Theme = "blue"; });
  EXPECT_EQ(personTheme(admin), "auto");
}

TEST_F(LangTest, LanguageForPathPicksTheInnermostPerson) {
  mutate([](State& s) { s.Lang = ""; });
  EXPECT_EQ(langForPath("/h/x"), "zh-TW");
  mutate([](State& s) {
    s.Lang = "ja";
    s.Users = {User{.ID = "o", .Name = "Outer", .Folder = "/h/outer", .Lang = "en"},
               User{.ID = "i", .Name = "Inner", .Folder = "/h/outer/inner", .Lang = "ja"},
               User{.ID = "n", .Name = "NoLang", .Folder = "/h/outer/inner/nolang"}};
  });
  EXPECT_EQ(langForPath("/h/outer/a.jpg"), "en");
  EXPECT_EQ(langForPath("/h/outer/inner"), "ja");
  // The innermost folder's person has no language, so the search moves outward to "Inner" and
  // takes ja.
  EXPECT_EQ(langForPath("/h/outer/inner/nolang/b.jpg"), "ja");
  // "/h/outerish" shares its beginning with "/h/outer" but is not inside that folder.
  EXPECT_EQ(langForPath("/h/outerish/c.jpg"), "ja");  // the household's
  // The household's "xx" is not a supported language, so the owner's en is used. Once that is
  // cleared too, zh-TW is the last resort.
  mutate([](State& s) { s.owner().Lang = "en"; s.Lang = "xx"; });
  EXPECT_EQ(langForPath("/elsewhere"), "en");
  mutate([](State& s) { s.owner().Lang = ""; });
  EXPECT_EQ(langForPath("/elsewhere"), "zh-TW");
}

}  // namespace
}  // namespace th::test
