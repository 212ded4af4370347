/*
 * Maps each request path to one action on the shared state, the household modules or a replaceable
 * hook. handleLocal wraps route, so the helpers report failure by throwing and handleLocal turns
 * the exception into the error reply. route answers the read paths first, then checks the path
 * against the list of writes, requires POST, and only then reads the body. Work on ffmpeg, the
 * home network, updates and restarts goes through the table from localHooks, which localStatus
 * reads too, so a replaced entry shows in routes and status alike.
 */
#include "server/local.h"

#include <unistd.h>

#include <cstdlib>

#include "base/fs.h"
#include "base/text.h"
#include "host/ffinstall.h"
#include "host/homenet.h"
#include "host/payload.h"
#include "host/service.h"
#include "host/supervise.h"
#include "host/update.h"
#include "household/invite.h"
#include "household/join.h"
#include "household/netrole.h"
#include "household/space.h"
#include "household/webadmin.h"
#include "server/config.h"
#include "server/embedded.h"
#include "server/entry.h"
#include "server/errors.h"
#include "server/frontdoor.h"
#include "server/listen.h"
#include "server/log.h"
#include "server/reply.h"
#include "server/state.h"
#include "server/version.h"

namespace th {
namespace {

// What /local/lang accepts; localStatus reports "zh-TW" when the stored language is not one of
// these.
const char* const kLangs[] = {"zh-TW", "en", "ja"};

bool knownLang(const std::string& l) {
  for (const char* k : kLangs)
    if (l == k) return true;
  return false;
}

// The first executable file of that name on PATH, or "".
std::string onPath(const std::string& name) {
  const char* p = std::getenv("PATH");
  for (auto& dir : splitString(p ? p : "/usr/local/bin:/usr/bin:/bin", ":")) {
    // An empty entry, as in "/usr/bin::/bin", is skipped, not taken as the current directory.
    if (dir.empty()) continue;
    std::string f = joinPath(dir, name);
    // access with X_OK also succeeds on a directory that may be searched, so the regular-file test
    // must stay.
    if (isRegularPath(f) && ::access(f.c_str(), X_OK) == 0) return f;
  }
  return "";
}

std::string hostName() {
  // Zeroed and offered one byte short, so the text stays terminated even when gethostname cuts a
  // long name.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

void ok(http::ResponseWriter& w) { writeJSON(w, Json{{"ok", true}}); }

// The invite carries a host only when the caller asks for "lan", this server accepts LAN
// connections and an address is known; otherwise host stays empty.
void pair(http::ResponseWriter& w, const Json& body) {
  std::string host;
  if (jstr(body, "via") == "lan") {
    auto s = LoadState();
    std::string ip = lanIP();
    if ((s->LanDirect || settings().listenMode == "all") && !ip.empty()) {
      // IPv6 needs brackets to keep its colons apart from the port: fd00::5 with port 8080 becomes
      // [fd00::5]:8080.
      if (ip.find(':') != std::string::npos) ip = "[" + ip + "]";
      host = ip + ":" + std::to_string(settings().port);
    }
  }
  writeJSON(w, toJson(newInvite("admin", "", "", 10, host, true)));
}

// Takes the body by value because it overwrites whatever role the caller sent. Joins from the
// guest network are refused here before approveJoin runs; an ID that is not in the list goes on to
// approveJoin.
void approve(http::ResponseWriter& w, Json body) {
  body["role"] = "admin";
  std::string id = jstr(body, "id");
  for (auto& q : listJoins())
    if (q.ID == id && q.Net == "guest") throw E("needAdminUI");
  approveJoin(body);
  ok(w);
}

// A request from this machine may set the password without the old one; any other must prove it
// first. The session is made before ok writes the reply, while headers can still be added.
void webpass(http::ResponseWriter& w, http::Request& r, const Json& body) {
  if (!isLocalRequest(r) && !waCheck(jstr(body, "old"))) throw E("badPass");
  waSetPassword(jstr(body, "pass"));
  waNewSession(w);
  ok(w);
}

// The reply is flushed before the restart, since the process that would send it is about to be
// replaced. "from" is the version still running, "version" the one just received.
void update(http::ResponseWriter& w, http::Request& r) {
  std::string v = localHooks().receiveLocalUpdate(r);
  writeJSON(w, Json{{"ok", true}, {"version", v}, {"from", Version()}});
  w.flush();
  localHooks().restartSelf();
}

void route(http::ResponseWriter& w, http::Request& r, const std::string& path) {
  if (path == "/setup") return sendStatic(w, "text/html; charset=utf-8", embedded::localPage());
  if (path == "/local/status") return writeJSON(w, localStatus(r));
  if (path == "/local/requests") {
    Json items = Json::array();
    for (auto& q : listJoins()) items.push_back(toJson(q));
    return writeJSON(w, Json{{"items", items}});
  }
  if (path == "/local/ffmpeg") return writeJSON(w, localHooks().ffStatus());

  static const char* const writes[] = {"/local/ffmpeg/install", "/local/fda",   "/local/lan",     "/local/lang",
                                       "/local/pair",           "/local/quit",  "/local/base",    "/local/deny",
                                       "/local/approve",        "/local/homenet", "/local/webpass", "/local/update"};
  // The path is checked before the method, so GET on an unknown path gives 404 and GET on a listed
  // one gives 405.
  bool known = false;
  for (const char* p : writes) known = known || path == p;
  if (!known) return writeJSON(w, Json{{"error", "not found"}}, 404);
  if (r.method != "POST") throw E("badMethod", "", 405);
  // Branches off before readBody because the hook takes the upload from the request itself.
  if (path == "/local/update") return update(w, r);

  Json body = readBody(r);
  if (path == "/local/ffmpeg/install") {
    localHooks().startFFInstall();
    writeJSON(w, localHooks().ffStatus());
  } else if (path == "/local/fda") {
    ok(w);
  } else if (path == "/local/lan") {
    bool on = jbool(body, "on");
    // The flag is stored before the sync, which has to see the new value to open or close the LAN
    // listeners.
    mutate([&](State& s) { s.LanDirect = on; });
    lanNetsResetForTest();
    syncLanListeners();
    ok(w);
  } else if (path == "/local/lang") {
    std::string lang = jstr(body, "lang");
    // Checked before mutate, so a refused language leaves the state untouched.
    if (!knownLang(lang)) throw E("badAction");
    mutate([&](State& s) { s.Lang = lang; });
    ok(w);
  } else if (path == "/local/pair") {
    pair(w, body);
  } else if (path == "/local/quit") {
    ok(w);
    // The hook may end the process, so the answer has to be out first. With no hook set, the
    // caller still gets its ok.
    w.flush();
    if (auto& hook = quitHook()) hook();
  } else if (path == "/local/base") {
    setBase(jstr(body, "path"));
    ok(w);
  } else if (path == "/local/deny") {
    denyJoin(jstr(body, "id"));
    ok(w);
  } else if (path == "/local/approve") {
    approve(w, body);
  } else if (path == "/local/homenet") {
    // The hook throws on failure, so the status below is sent only after the action went through.
    localHooks().homeNetAction(body);
    writeJSON(w, localHooks().homeNetStatus());
  } else if (path == "/local/webpass") {
    webpass(w, r, body);
  }
}

}  // namespace

// The table is built on the first call and handed out by reference, so owners replace entries in
// place. The initialisers are positional and must keep the order of the fields in LocalHooks.
LocalHooks& localHooks() {
  static LocalHooks h{
      [] { return onPath("ffmpeg"); },
      [] {
        std::string p = onPath("soffice");
        return p.empty() ? onPath("libreoffice") : p;
      },
      appLocation,
      ffStatus,
      startFFInstall,
      homeNetStatus,
      homeNetAction,
      receiveLocalUpdate,
      restartSelf,
  };
  return h;
}

Json localStatus(const http::Request& r) {
  // One snapshot serves the language, LAN flag and the device and user counts, so these agree with
  // each other.
  auto s = LoadState();
  std::string lang = knownLang(s->Lang) ? s->Lang : "zh-TW";
  return Json{
      {"requests", pendingJoins()},
      {"version", Version()},
      {"port", settings().port},
      {"lanIp", lanIP()},
      {"tarnlumeIp", tarnlumeIP()},
      {"lan", s->LanDirect},
      {"listen", settings().listenMode},
      {"devices", s->Devices.size()},
      {"dataDir", settings().dataDir},
      {"root", ownerRoot()},
      {"base", baseDir()},
      {"suggestBase", suggestBase()},
      {"users", s->Users.size()},
      {"lang", lang},
      {"os", "linux"},
      {"pc", hostName()},
      {"fda", nullptr},
      {"ffmpeg", !localHooks().findFFmpeg().empty()},
      {"app", localHooks().appLocation()},
      {"supervised", [] {
         const char* v = std::getenv("TARNHOLD_SUPERVISED");
         // Only the exact text "1" counts; "true" or "yes" reads as not supervised.
         return v && std::string(v) == "1";
       }()},
      {"docker", dockerMode()},
      {"remoteAdmin", !isLocalRequest(r)},
      {"soffice", !localHooks().findSoffice().empty()},
      {"home", localHooks().homeNetStatus()},
  };
}

void handleLocal(http::ResponseWriter& w, http::Request& r, const std::string& path) {
  try {
    route(w, r, path);
  } catch (const http::ClientGone&) {
    // Nobody is left to answer, so this goes on to the caller instead of becoming an error reply.
    throw;
  } catch (const std::exception& e) {
    // Once the header is out, a second reply would corrupt the first, so the error is dropped;
    // this covers a hook that throws after the flush in update.
    if (!w.wroteHeader()) writeErr(w, e);
  }
}

}  // namespace th
