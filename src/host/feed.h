#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

// The online update feed: signed package lists read from the makers' update service, the daily
// check that downloads and stages a newer package (installed only once an admin confirms), the
// release lists those lists carry and the companion downloads offered on the settings page.
//
//   <base>/download/metadata.json(.sig)       the stable list and its Ed25519 signature (base64)
//   <base>/download/beta/metadata.json(.sig)  the beta list
//   <base>/apps/<file>                        companion downloads ("app:" entries)
namespace th {

struct relItem {
  int64_t b = 0;
  std::string v;
  template <class V> void visit(V& x) { x("b", b); x("v", v, kOmitEmpty); }
};

struct onlinePkg {
  std::string Name, Version, OS, Arch, Platform, Label, Package, Filename, URL, Sha256;
  int64_t Size = 0;
  std::string Channel;
  std::vector<relItem> Releases;
  template <class V> void visit(V& x) {
    x("name", Name); x("version", Version); x("os", OS); x("arch", Arch); x("platform", Platform);
    x("label", Label, kOmitEmpty); x("package", Package); x("filename", Filename); x("url", URL);
    x("sha256", Sha256); x("size", Size); x("channel", Channel, kOmitEmpty); x("releases", Releases, kOmitEmpty);
  }
};

// A step of the feed failed; what() is the text shown to the admin.
struct feedErr : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// $TARNHOLD_UPDATE_BASE without trailing "/", else the build's base (TH_UPDATE_BASE).
std::string updBase();

// GET through the feed client (User-Agent "Tarnhold/<version>"; noCache adds
// "Cache-Control: no-cache"). A status other than 200 throws feedErr "HTTP %d"; a longer body
// is cut at limit. timeoutSeconds bounds the request.
std::string updGet(const std::string& url, int64_t limit, bool noCache = true, int64_t timeoutSeconds = 1800);

// The list of <base>/download/<sub>metadata.json once its signature checks out; learns its
// release lists. Throws feedErr with the admin's text.
std::vector<onlinePkg> onlineMetaAt(const std::string& sub, int64_t timeoutSeconds = 1800);
std::vector<onlinePkg> onlineMeta(int64_t timeoutSeconds = 1800);  // the stable list; keeps its apps
// Takes the release lists of a document; saves them only when they changed.
void relLearn(const std::vector<onlinePkg>& list);

struct OnlineChoice {
  std::optional<onlinePkg> pkg;
  std::string latest;
};
OnlineChoice onlineCheck();
// Downloads, checks and stages the package; returns the staged version.
std::string onlineFetch(const onlinePkg& p);
void onlineRun();  // one run; returns at once while another runs

bool updAutoOn();
bool updBetaOn();
Json updOnlineView();
Json updOnlineAPI(const Json& body);
// Places a token on the trigger queue (a waiting token absorbs it).
void updTrigger();

void appsKeep(const std::vector<onlinePkg>& list);
// The kept companion downloads; refreshes them when stale. Throws feedErr or apiErr("noList").
std::vector<onlinePkg> appsList();

void registerFeedRoutes();
// The release lists kept in the state join the built-in ones.
void relLoad();
// The daily online update check.
void updWorker();  // task
// Forgets the status, queue and companion list (tests).
void feedResetForTest();
void updWorkerStopForTest();  // ends a running updWorker
uint64_t updWorkerLooksForTest();  // how often the worker has looked at its queue and clock

}  // namespace th
