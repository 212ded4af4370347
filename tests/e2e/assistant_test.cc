#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/count.h"
#include "support/household.h"
#include "support/mntns.h"
#include "support/wait.h"

namespace th::test {
namespace {

namespace fs = std::filesystem;

class AssistantE2E : public Household {
 protected:
  std::string stateText() {
    std::ifstream f(data + "/state.json");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
};

// An old version's keys go at start, once; a key sent to the settings route goes nowhere.
TEST_F(AssistantE2E, ProviderKeysNeverStayOnTheServer) {
  fs::create_directories(data);
  putFile(data + "/secret.key", "sk-ant-E2EFILEKEY");
  start({{"aiHouse", true},
         {"ai", {{"@owner", {{"enabled", true}, {"key", "sk-ant-E2EOLDKEY"}, {"folders", Json::array({owner})}}}}}});
  const std::string line = "已刪除舊版存在這台電腦上的 AI 金鑰，請各自在瀏覽器重新貼上";
  ASSERT_TRUE(eventually([&] { return srv->log().find(line) != std::string::npos; }, std::chrono::seconds(60)))
      << srv->log();
  EXPECT_EQ(countOf(srv->log(), line), 1u);
  EXPECT_EQ(stateText().find("E2EOLDKEY"), std::string::npos);
  EXPECT_FALSE(fs::exists(data + "/secret.key"));

  Json v = post(amy, "/rapi/ai/save",
                {{"enabled", true}, {"folders", Json::array({a + "/trip"})}, {"key", "sk-ant-E2ENEWKEY"}});
  ASSERT_EQ(v["folders"], Json::array({a + "/trip"})) << v;
  EXPECT_EQ(v["pid"], "ua");
  EXPECT_EQ(v.dump().find("E2ENEWKEY"), std::string::npos);
  EXPECT_EQ(stateText().find("E2ENEWKEY"), std::string::npos);
  EXPECT_EQ(get(own, "/rapi/ai/get")["enabled"], true);  // the rest of the old record stays
  for (const std::string& s : {srv->log(), srv->output()}) {
    EXPECT_EQ(s.find("E2ENEWKEY"), std::string::npos);
    EXPECT_EQ(s.find("E2EOLDKEY"), std::string::npos);
  }
}

// A history that cannot be written answers with the write's error and keeps the old file.
TEST_F(AssistantE2E, AnUnwritableHistoryIsAnErrorNotOk) {
  const std::string old = R"([{"q":"old question","a":"old answer","sources":[],"at":1}])";
  putFile(data + "/ai/_owner.json", old);
  MountNsBin ns({"--ro", data + "/ai"});
  if (!ns.ok()) GTEST_SKIP() << "no mount namespace here";
  start({{"aiHouse", true}, {"ai", {{"@owner", {{"enabled", true}, {"folders", Json::array({owner})}}}}}});
  Response r = own.c->postJSON("/rapi/ai/history/add", Json({{"q", "new"}, {"a", "answer"}}).dump());
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_NE(r.body.find("error"), std::string::npos);
  std::ifstream f(data + "/ai/_owner.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), old);
  Json items = get(own, "/rapi/ai/history")["items"];
  ASSERT_EQ(items.size(), 1u) << items;
  EXPECT_EQ(items[0]["q"], "old question");
}

}  // namespace
}  // namespace th::test
