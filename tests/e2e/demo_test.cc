/*
 * Starts the server with TARNHOLD_DEMO set and compares three views of the result: state.json on
 * disk, the answers to devices that claimed the invite, and the owner's admin route. The first
 * test is one chain: the secret and the folder come from state.json, the sample files go into that
 * folder, two clients claim the secret, and the device count at the end rests on both claims.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "media/image.h"
#include "media/media_support.h"
#include "support/clips.h"
#include "support/household.h"
#include "support/wait.h"

// Demo mode against the real binary: the demo household appears by itself, a device that
// joins through the demo invite may look but not change, and the owner sees the demo box.
namespace th::test {
namespace {

namespace fs = std::filesystem;

class DemoE2E : public Household {
 protected:
  // Starts with TARNHOLD_DEMO set to `value`.
  void startDemo(const std::string& value) {
    ServerProc::Options o;
    o.env = {{"TARNHOLD_DEMO", value}};
    start(nullptr, o);
  }
  // Reads the file anew on each call, so it can be polled while the server runs. Empty text
  // becomes an empty object, on which contains() is false and the poll goes on.
  Json state() {
    std::string text = readFile(data + "/state.json");
    return text.empty() ? Json::object() : parseJson(text);
  }
  // An empty body or an object without "error" gives "", so a comparison fails with a readable
  // difference instead of an exception.
  static std::string errorOf(const Response& r) {
    return r.body.empty() ? "" : parseJson(r.body).value("error", "");
  }
};

TEST_F(DemoE2E, DemoDevicesLookButDoNotChange) {
  startDemo("1");
  ASSERT_TRUE(eventually([&] {
    Json s = state();
    return s.contains("demoSecret") && s.contains("demoUser");
  })) << srv->log();
  ASSERT_TRUE(srv->waitFor("展示模式：開著。", 20000)) << srv->log();
  Json s = state();
  const std::string secret = s["demoSecret"], user = s["demoUser"];
  EXPECT_EQ(secret.size(), 22u);
  // Looked up by the id in demoUser. If no user matches, it stays empty and the assert below stops
  // the test before paths are built from it.
  std::string folder;
  for (auto& u : s["users"])
    if (u["id"] == user) {
      EXPECT_EQ(u["name"], "展示");
      folder = u["folder"];
    }
  ASSERT_FALSE(folder.empty());
  ASSERT_TRUE(fs::is_directory(folder));
  int demoInvites = 0;
  for (auto& i : s["invites"])
    if (i.value("kind", "") == "demo") {
      ++demoInvites;
      EXPECT_EQ(i["expires"], 4102444800);
      EXPECT_EQ(i["role"], "guest");
    }
  EXPECT_EQ(demoInvites, 1);

  // Sample files: a photo and a video.
  writeBytes(folder + "/sun.jpg", encodeJPEG(gradient(64, 48), 90));
  ASSERT_EQ(makeH264(folder + "/clip.mp4", 160, 120, 2), "");

  // Two devices join through the same invite.
  Client view(srv->base()), second(srv->base());
  // Both claims must answer 200, so the first one does not use up the invite.
  for (Client* c : {&view, &second}) {
    c->defaultHeaders = {{"X-TH", "1"}};
    Response r = c->postJSON("/rapi/claim", Json{{"secret", secret}, {"name", "Visitor"}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
  }
  Json me = parseJson(view.get("/rapi/me").body);
  EXPECT_FALSE(me.contains("pin")) << me;
  EXPECT_EQ(me["demo"], true);
  EXPECT_EQ(me["readOnly"], true);

 RequestOpts json;
  json.contentType = "application/json";
  // A path inside a query value has to be escaped; the JSON bodies below carry the same paths raw.
  const std::string q = "?path=" + http::queryEscape(folder);
  const std::string photo = "?path=" + http::queryEscape(folder + "/sun.jpg");
  const std::string clip = "?path=" + http::queryEscape(folder + "/clip.mp4");
  struct Allowed {
    std::string method, path, body;
  } allowed[] = {
      {"GET", "/rapi/list" + q, ""},
      {"GET", "/rapi/search?q=sun", ""},
      {"GET", "/rapi/photoinfo" + photo, ""},
      {"GET", "/rapi/thumb" + photo, ""},
      {"GET", "/rapi/hls/master.m3u8" + clip, ""},
      {"POST", "/rapi/vstate", Json{{"path", folder + "/clip.mp4"}, {"t", 1}}.dump()},
      {"POST", "/rapi/pin/lock", "{}"},
      {"POST", "/rapi/pin/alive", "{}"},
  };
  for (auto& a : allowed) {
    Response r = view.request(a.method, a.path, a.body, json);
    EXPECT_EQ(r.status, 200) << a.method << " " << a.path << " " << r.body.substr(0, 200);
  }
  // Still unlocked after locking: a demo device is never asked for a PIN.
  EXPECT_FALSE(parseJson(view.get("/rapi/me").body).contains("pin"));

  // The method does not decide what is refused: eight of these rows are GETs, while three POSTs
  // passed above. smb/x and smb/discover are asked both ways and must answer alike.
  struct Refused {
    std::string method, path, body;
  } refused[] = {
      {"POST", "/rapi/fs/mkdir", Json{{"path", folder}, {"name", "new"}}.dump()},
      {"GET", "/rapi/vault/x", ""},
      {"GET", "/rapi/smb/x", ""},
      {"POST", "/rapi/smb/x", "{}"},
      {"GET", "/rapi/smb/discover", ""},
      {"POST", "/rapi/smb/discover", "{}"},
      {"GET", "/rapi/smb/list", ""},
      {"POST", "/rapi/dl/add", Json{{"urls", "https://example.com/a"}, {"dest", folder}}.dump()},
      {"GET", "/rapi/dl/list", ""},
      {"GET", "/rapi/fav/reset", ""},
      {"GET", "/rapi/trash/purge", R"({"all": true})"},
      {"GET", "/rapi/fav/add", Json{{"path", folder}}.dump()},
  };
  for (auto& f : refused) {
    Response r = view.request(f.method, f.path, f.body, json);
    EXPECT_EQ(r.status, 400) << f.method << " " << f.path;
    EXPECT_EQ(errorOf(r), "E:demoReadOnly:") << f.method << " " << f.path;
  }
  // The error code alone would not show that nothing was done; the mkdir in the first row would
  // have left this folder.
  EXPECT_FALSE(fs::exists(folder + "/new"));

  // The owner's demo box; a person's device may not ask.
  Json box = get(own, "/rapi/admin/demo");
  // The whole object is compared, so an extra key fails too. The two devices are the clients that
  // claimed above.
  EXPECT_EQ(box, (Json{{"on", true}, {"link", ""}, {"devices", 2}, {"folder", folder}}));
  Response r = amy.c->get("/rapi/admin/demo");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(errorOf(r), "E:adminOnly:");
}

TEST_F(DemoE2E, OnlyTheValueOneSwitchesItOn) {
  startDemo("true");
  // When demo mode is off the answer holds "on" and nothing else, again compared whole.
  EXPECT_EQ(get(own, "/rapi/admin/demo"), (Json{{"on", false}}));
  EXPECT_FALSE(state().contains("demoUser"));
}

}  // namespace
}  // namespace th::test
