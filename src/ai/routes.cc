/*
 * Serves the settings pages and file actions of AI captioning: the admin's key, budget and
 * switches, each person's consent and folders, and the caption of a single file. Thin route
 * functions read the request and pass it to houseAdminAPI, houseMemberAPI or the matching file or
 * NAS function, then write the returned JSON. Household settings change through houseMutate and
 * person records through mutate. Changes that can give the captioners new work end in
 * wakeCaptioners, and the admin and member calls answer with a fresh view, so the page need not
 * ask again.
 */
#include "ai/routes.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>

#include "ai/claude.h"
#include "ai/cloud.h"
#include "ai/devreg.h"
#include "ai/fileinfo.h"
#include "ai/house.h"
#include "ai/nas.h"
#include "ai/nasadmin.h"
#include "ai/scope.h"
#include "base/chan.h"
#include "base/text.h"
#include "files/indexer.h"
#include "files/paths.h"
#include "household/netrole.h"
#include "household/pin.h"
#include "household/space.h"
#include "server/api.h"
#include "server/config.h"
#include "server/errors.h"
#include "server/log.h"
#include "server/reply.h"
#include "server/seal.h"
#include "server/state.h"

namespace th {

namespace {

// A pasted key that is shorter than this, or holds one of these marks, was copied from a
// masked display of the console and cannot work.
constexpr size_t kKeyMinLen = 80;

// Uses tryPush so that a request does not wait for a captioner to take the signal.
void wakeCaptioners() {
  chans().houseCapWake.tryPush(true);
  chans().nasCapWake.tryPush(true);
}

double round3(double v) { return std::round(v * 1000) / 1000; }

Json memberRows() {
  // Runs before the state is loaded, so that the rows show its result.
  houseMigrateOwner();
  StatePtr s = LoadState();
  Json rows = Json::array();
  if (s->Own)
    rows.push_back({{"name", ""},
                    {"owner", true},
                    {"consent", s->Own->AICap},
                    {"hasFolder", !s->Own->Root.empty()},
                    {"dirs", s->Own->AIDirs.size()},
                    {"acct", s->OwnerNAS}});
  for (const User& u : s->Users)
    rows.push_back({{"name", u.Name}, {"consent", u.AICap}, {"hasFolder", !u.Folder.empty()}, {"dirs", u.AIDirs.size()}});
  return rows;
}

// The Unicode white space of a key pasted from a page or a chat: the ASCII kinds, no-break
// and ideographic blanks, the typographic spaces and the line and paragraph separators.
size_t spaceAt(std::string_view s, size_t i) {
  // Returns the length in bytes of the space at i, or 0 when there is none: 2 for U+00A0, 3 for
  // U+3000. The unsigned type matters, since isspace is undefined for negative values.
  unsigned char c = s[i];
  if (c < 0x80) return std::isspace(c) ? 1 : 0;
  static constexpr std::string_view kSpaces[] = {"\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002",
                                                 "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
                                                 "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f",
                                                 "\u3000"};
  for (std::string_view sp : kSpaces)
    if (s.substr(i, sp.size()) == sp) return sp.size();
  return 0;
}

std::string who(const Device& d) {
  std::string n = nasNameOf(d);
  return n.empty() ? d.Name : n;
}

// Stores a new key only after the checks of its form, the exposure check and a live test have
// passed, in that order, so a badly pasted key costs no call to the service. On is left as it was;
// switching on is up to save.
Json setKey(const Json& body, const std::string& host, const std::string& client) {
  if (jbool(body, "remove")) {
    houseMutate([](HouseAI& h) {
      h.Key.clear();
      h.KeyTail.clear();
      // Captioning cannot be on without a key; save keeps the same rule.
      h.On = false;
      h.Err.clear();
    });
    logf("AI 照片說明：已刪除金鑰");
    return houseStatus(host, client);
  }
  const std::string key = houseKeyClean(jstr(body, "key"));
  if (key.size() < kClaudeKeyPrefix.size() || !hasPrefix(key, kClaudeKeyPrefix))
    throw E("houseKey_format", std::string(kClaudeKeyPrefix));
  if (key.find("...") != std::string::npos || key.find("…") != std::string::npos ||
      key.find('*') != std::string::npos || key.size() < kKeyMinLen)
    throw E("houseKey_masked");
  if (!houseExposure(host, client).empty()) throw E("houseExposed");
  const HouseAI cur = houseGet();
  // Tests with the model that captioning would use. The error from the test goes to the page as it
  // is.
  if (auto err = houseTestKey(key, cur.Model.empty() ? kHouseDefaultModel : cur.Model)) throw *err;
  // The key has at least kKeyMinLen bytes here, so the subtraction cannot wrap. Only the sealed
  // key and these four characters are stored.
  const std::string tail = key.substr(key.size() - 4);
  const std::string sealed = vaultSeal(key);
  houseMutate([&](HouseAI& h) {
    h.Key = sealed;
    h.KeyTail = tail;
    h.Err.clear();
  });
  logf("AI 照片說明：已設定金鑰（…%s）", tail);
  wakeCaptioners();
  return houseStatus(host, client);
}

// Every field is optional: one that is missing or of the wrong type leaves its setting alone.
// Folders are resolved before houseMutate, so an error there leaves all settings unchanged.
Json save(const Device& d, const Json& body, const std::string& host, const std::string& client) {
  std::vector<std::string> folders;
  auto fl = body.find("folders");
  const bool hasFolders = fl != body.end() && fl->is_array();
  if (hasFolders)
    for (const Json& f : *fl)
      if (f.is_string() && !f.get<std::string>().empty()) folders.push_back(resolveFor(d, f.get<std::string>()));
  auto on = body.find("on");
  auto docs = body.find("docs");
  auto cap = body.find("capUsd");
  auto model = body.find("model");
  bool switchedOn = false;
  houseMutate([&](HouseAI& h) {
    // Set again inside the callback, so that the value belongs to the last run should houseMutate
    // repeat it.
    switchedOn = false;
    if (on != body.end() && on->is_boolean()) {
      // Asking for "on" without a key stores false. switchedOn then stays false too, and the NAS
      // captioner is not stopped for nothing.
      h.On = on->get<bool>() && !h.Key.empty();
      // Switching on gives these errors a new chance. "cap" is not among them, since only a higher
      // limit or none settles it; that case is handled with capUsd below.
      if (on->get<bool>() &&
          (h.Err == "rate" || h.Err == "net" || h.Err == "fail" || h.Err == "credit" || h.Err == "perm"))
        h.Err.clear();
      switchedOn = h.On;
    }
    if (hasFolders) h.Folders = folders;
    if (docs != body.end() && docs->is_boolean()) h.Docs = docs->get<bool>();
    if (cap != body.end() && cap->is_number()) {
      // Rounded to cents first: 1000.004 is a cap of 1000.
      const double v = std::round(cap->get<double>() * 100) / 100;
      if (v >= 0 && v <= 1000) {
        // A tiny negative such as -0.001 rounds to -0, which passes the range test; this stores a
        // plain 0 instead.
        h.CapUSD = v == 0 ? 0 : v;
        // A limit of 0 means none. With 12.5 spent, a new limit of 10 keeps the error, while 15 or
        // 0 clears it.
        if (h.Err == "cap" && (h.CapUSD == 0 || h.CapUSD > h.Spent)) h.Err.clear();
      }
    }
    if (model != body.end() && model->is_string()) h.Model = trimSpace(model->get<std::string>());
  });
  if (switchedOn) nasAISetOn(false);  // the two captioners never run together
  wakeCaptioners();
  return houseStatus(host, client);
}

struct Person {
  bool admin = false;
  bool exists = false;      // the owner record, or the member of the device's User
  std::string folder;       // the person folder; "" when none
  bool consent = false;
  std::vector<std::string> dirs;
};

// An admin device stands for the owner record, any other for the User whose ID it carries. A
// device with an empty User keeps its folder but has no consent and no chosen folders.
Person personOf(const Device& d) {
  Person p;
  p.admin = d.isAdmin();
  if (p.admin) p.folder = ownerRoot();
  StatePtr s = LoadState();
  if (p.admin) {
    if (s->Own) {
      p.exists = true;
      p.consent = s->Own->AICap;
      p.dirs = s->Own->AIDirs;
    }
    return p;
  }
  p.folder = d.Folder;
  if (d.User.empty()) return p;
  for (const User& u : s->Users)
    if (u.ID == d.User) {
      p.exists = true;
      p.consent = u.AICap;
      p.dirs = u.AIDirs;
    }
  return p;
}

Json personView(const Device& d) {
  const HouseAI h = houseGet();
  const bool local = nasAIOn();
  const Person p = personOf(d);
  // True when either captioner can work: the one with a key, if switched on, or the one on the
  // NAS.
  return Json{{"available", (!h.Key.empty() && h.On) || local},
              {"hasKey", !h.Key.empty()},
              {"local", local},
              {"consent", p.consent},
              {"admin", p.admin},
              {"dirs", p.dirs},
              {"hasFolder", !p.folder.empty() && (p.admin || !d.User.empty())}};
}

// Applies `change` to the caller's person record inside one state change; nothing when there
// is none.
void changePerson(State& s, const Device& d, const std::function<void(bool& cap, std::vector<std::string>& dirs)>& f,
                  bool* found) {
  *found = false;
  if (d.isAdmin()) {
    if (!s.Own) return;
    *found = true;
    // The references point into the state being changed, so f must not keep them beyond the call.
    f(s.Own->AICap, s.Own->AIDirs);
    return;
  }
  if (d.User.empty()) return;
  for (User& u : s.Users)
    if (u.ID == d.User) {
      *found = true;
      f(u.AICap, u.AIDirs);
    }
}

void setDirs(const Device& d, const Json& body) {
  const Person p = personOf(d);
  if (p.folder.empty()) throw E("needFolder");
  std::string rel;
  if (const std::string add = jstr(body, "add"); !add.empty()) {
    const std::string target = resolveFor(d, add);
    // A purely textual comparison: under /p/ann, the target /p/ann/2024/trip gives "2024/trip",
    // /p/bob gives "../bob" and the folder itself ".". The last two are refused below.
    rel = std::filesystem::path(target).lexically_relative(p.folder).generic_string();
    if (rel.empty() || rel == "." || hasPrefix(rel, "..") || housePrivatePath(target) || !isDir(target))
      throw E("badPath");
  }
  const bool all = jbool(body, "all");
  const std::string remove = jstr(body, "remove");
  bool found;
  mutate([&](State& s) {
    changePerson(s, d, [&](bool&, std::vector<std::string>& dirs) {
      std::vector<std::string> next;
      // "all" stores an empty list and wins over "add" and "remove" in the same request. Otherwise
      // an earlier copy of the added folder is dropped before it is appended, so it appears once,
      // and the list stays sorted.
      if (!all) {
        for (const std::string& x : dirs)
          if (x != remove && x != rel) next.push_back(x);
        if (!rel.empty()) next.push_back(rel);
        std::sort(next.begin(), next.end());
      }
      dirs = std::move(next);
    }, &found);
  });
  wakeCaptioners();
}

void setConsent(const Device& d, const Json& body) {
  if (!d.isAdmin() && d.User.empty()) throw E("badAction");
  const bool on = jbool(body, "on");
  mutate([&](State& s) {
    bool found;
    changePerson(s, d, [&](bool& cap, std::vector<std::string>&) { cap = on; }, &found);
    // Without a record nothing has been changed yet. For an admin, found also proves that s.Own is
    // set, which the next line needs.
    if (!found) throw E("badAction");
    if (d.isAdmin()) s.Own->AICapMig = true;
  });
  logf("AI 照片說明：%s %s", who(d), on ? "同意描述自己的照片" : "取消同意");
  wakeCaptioners();
}

using W = http::ResponseWriter;
using R = http::Request;

void adminRoute(W& w, R& r, const Device& d) {
  // Only a POST has its body read; other methods act on an empty object, which is enough to read
  // the status.
  const Json body = r.method == "POST" ? readBody(r) : Json::object();
  writeJSON(w, houseAdminAPI(r.path, d, body, r.host, clientIP(r)));
}

void memberRoute(W& w, R& r, const Device& d) {
  const Json body = r.method == "POST" ? readBody(r) : Json::object();
  writeJSON(w, houseMemberAPI(r.path, d, body));
}

void fileInfoRoute(W& w, R& r, const Device& d) { writeJSON(w, fileInfo(d, r.query("path"))); }

void fileCaptionRoute(W& w, R& r, const Device& d) {
  const Json body = readBody(r);
  writeJSON(w, fileCaptionEdit(d, jstr(body, "path"), jstr(body, "caption"), jstr(body, "tags")));
}

void fileRetryRoute(W& w, R& r, const Device& d) { writeJSON(w, fileAIRetry(d, jstr(readBody(r), "path"))); }

void fileRedoRoute(W& w, R& r, const Device& d) { writeJSON(w, fileRedescribe(d, jstr(readBody(r), "path"))); }

void nasRoute(W& w, R& r, const Device&) {
  const Json body = r.method == "POST" ? readBody(r) : Json::object();
  writeJSON(w, nasAIAdminAPI(r.path, body));
}

}  // namespace

// Removes spaces inside the key as well as at its ends, so a key broken over two lines is joined
// again. Other characters stay, including the dots and stars that setKey looks for.
std::string houseKeyClean(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (size_t i = 0; i < key.size();) {
    if (size_t n = spaceAt(key, i)) {
      i += n;
      continue;
    }
    out += key[i++];
  }
  return out;
}

Json houseStatus(const std::string& host, const std::string& client) {
  const HouseAI h = houseGet();
  Json exposure = Json::array();
  for (const Exposure& x : houseExposure(host, client)) exposure.push_back(toJson(x));
  // The page learns whether a key is stored and how it ends; h.Key itself is not sent.
  Json m = {
      {"hasKey", !h.Key.empty()},
      {"keyTail", h.KeyTail},
      {"on", h.On},
      {"docs", h.Docs},
      {"capUsd", h.CapUSD},
      {"model", h.Model.empty() ? kHouseDefaultModel : h.Model},
      {"month", h.Month},
      {"spent", round3(h.Spent)},
      {"done", h.Done},
      {"pending", housePending(0, h.Docs || nasAIOn()).total},
      {"counts", toJson(houseCountAll())},
      {"index", idxDiagView()},
      {"err", h.Err},
      {"exposure", exposure},
  };
  m["members"] = memberRows();
  m["live"] = houseLive();
  m["devices"] = aiDevList();
  return m;
}

Json houseAdminAPI(const std::string& path, const Device& d, const Json& body, const std::string& host,
                   const std::string& client) {
  if (path == "/rapi/admin/houseai") return houseStatus(host, client);
  if (path == "/rapi/admin/houseai/key") return setKey(body, host, client);
  if (path == "/rapi/admin/houseai/save") return save(d, body, host, client);
  if (path == "/rapi/admin/houseai/retry") {
    const int n = houseRetryFailed();
    logf("AI 照片說明：%d 個失敗過的照片重新排隊", n);
    return houseStatus(host, client);
  }
  if (path == "/rapi/admin/houseai/reindex") {
    // Indexing runs as a task and the answer does not wait for it, so the status shows the moment
    // of the request. The captioners are woken after idxUpdate, when the new files can be found.
    goTask("houseai-reindex", [] {
      idxUpdate();
      wakeCaptioners();
    });
    return houseStatus(host, client);
  }
  if (path == "/rapi/admin/houseai/pubclear") {
    houseMutate([](HouseAI& h) {
      h.PubAt = 0;
      h.PubIP.clear();
    });
    return houseStatus(host, client);
  }
  throw E("badAction");
}

Json houseMemberAPI(const std::string& path, const Device& d, const Json& body) {
  // Comes before every path, so that both a change and the returned view start from the migrated
  // owner record.
  houseMigrateOwner();
  if (path == "/rapi/houseai/dirs") setDirs(d, body);
  else if (path == "/rapi/houseai/consent") setConsent(d, body);
  else if (path != "/rapi/houseai/me") throw E("badAction");
  return personView(d);
}

void registerHouseAIRoutes() {
  // A path added to this list also needs a branch in houseAdminAPI, which otherwise answers
  // badAction. The same holds for the next list and houseMemberAPI.
  for (const char* p : {"/rapi/admin/houseai", "/rapi/admin/houseai/key", "/rapi/admin/houseai/save",
                        "/rapi/admin/houseai/retry", "/rapi/admin/houseai/reindex", "/rapi/admin/houseai/pubclear"})
    apiRoute(p, adminRoute);
  for (const char* p : {"/rapi/houseai/me", "/rapi/houseai/dirs", "/rapi/houseai/consent"}) apiRoute(p, memberRoute);
  apiRoute("/rapi/fileinfo", fileInfoRoute);
  apiRoute("/rapi/fileinfo/caption", fileCaptionRoute);
  apiRoute("/rapi/fileinfo/retry", fileRetryRoute);
  apiRoute("/rapi/fileinfo/redo", fileRedoRoute);
  for (const char* p : {"/rapi/admin/nasai", "/rapi/admin/nasai/save", "/rapi/admin/nasai/remove"})
    apiRoute(p, nasRoute);
}

}  // namespace th
