#include "storage/smbapi.h"

#include <algorithm>
#include <charconv>
#include <ctime>

#include "base/text.h"
#include "files/preview.h"
#include "files/send.h"
#include "household/netrole.h"
#include "media/ffmpeg.h"
#include "media/fmp4.h"
#include "media/hls.h"
#include "media/probe.h"
#include "media/wall.h"
#include "server/errors.h"
#include "server/reply.h"
#include "storage/smbfind.h"
#include "storage/smbpath.h"
#include "storage/smbserve.h"
#include "storage/smbupload.h"
#include "storage/vmove.h"

namespace th {
namespace {

using W = http::ResponseWriter;
using R = http::Request;

bool isSmb(const std::string& p) { return hasPrefix(p, "smb://"); }

// A body text field: only a JSON string counts.
std::string field(const Json& b, const char* key) {
  auto it = b.find(key);
  return it != b.end() && it->is_string() ? it->get<std::string>() : "";
}

// A whole decimal integer, else 0.
int intOf(const std::string& s) {
  int v = 0;
  // from_chars stops at the first character that does not belong to the number, so "240px" yields
  // 240 with end short of the text and becomes 0; an overflowing number sets ec and becomes 0 too.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size() ? v : 0;
}

// Hands the decoded body back to the general handler as if the client had sent it.
void rebody(R& r, const Json& body) {
  std::string bytes = body.dump();
  r.contentLength = int64_t(bytes.size());
  r.body = std::make_unique<http::StringBody>(std::move(bytes));
}

// "YYYY-MM-DD HH:MM" in local time; the zero time (as a year 1 date) when it does not read.
struct Stamp {
  bool ok = false;
  time_t t = 0;
};
Stamp readMinute(const std::string& s) {
  struct tm tm {};
  const char* end = ::strptime(s.c_str(), "%Y-%m-%d %H:%M", &tm);
  if (!end || *end) return {};
  // -1 makes mktime work out whether daylight saving applied at that minute; the 0 left by the
  // initialiser would declare standard time and shift summer times.
  tm.tm_isdst = -1;
  return {true, ::mktime(&tm)};
}

Json smbAlbum(const Device& d, const std::string& p) {
  const Json listing = smbList(d, p);
  struct Pic {
    Stamp at;
    // Points into listing, which therefore has to stay alive and unchanged until the groups are
    // built.
    const Json* item;
  };
  std::vector<Pic> pics;
  for (const Json& it : listing["items"])
    if (jstr(it, "kind") == "image") pics.push_back({readMinute(jstr(it, "mtime")), &it});
  std::stable_sort(pics.begin(), pics.end(), [](const Pic& a, const Pic& b) {
    if (a.at.ok != b.at.ok) return a.at.ok;
    return a.at.t > b.at.t;
  });
  Json groups = Json::array();
  std::string lastDay;
  for (const Pic& pic : pics) {
    // Pictures whose time did not read keep these values; the sort put them last, so they share
    // one closing group.
    std::string day = "0001-01-01", hm = "00:00";
    struct tm tm {};
    if (pic.at.ok && localtime_r(&pic.at.t, &tm)) {
      char b[32];
      std::strftime(b, sizeof b, "%Y-%m-%d", &tm);
      day = b;
      std::strftime(b, sizeof b, "%H:%M", &tm);
      hm = b;
    }
    // After the sort a day's pictures are neighbours, so comparing with the previous day is
    // enough. Times 05-02 09:10, 05-02 08:00 and 05-01 20:00 open a group at the first and third
    // picture, giving two groups.
    if (groups.empty() || day != lastDay) {
      groups.push_back(Json{{"date", day}, {"items", Json::array()}});
      lastDay = day;
    }
    groups.back()["items"].push_back(
        Json{{"path", (*pic.item)["path"]}, {"name", (*pic.item)["name"]}, {"time", hm}, {"src", "file"}});
  }
  return Json{{"path", listing["path"]},     {"name", listing["name"]},   {"parent", listing["parent"]},
              {"total", pics.size()},         {"groups", std::move(groups)}, {"writable", listing["writable"]},
              {"noDl", false},                {"ffmpeg", !findFFmpeg().empty()}};
}

// Splits one listing into subfolders, passed on as they are, and videos, reduced to a few fields;
// other kinds are dropped. The thumb value "none" matches the 404 that queryRoute gives for
// /rapi/vthumb.
Json smbVideos(const Device& d, const std::string& p) {
  const Json listing = smbList(d, p);
  Json folders = Json::array(), videos = Json::array();
  for (const Json& it : listing["items"]) {
    const std::string kind = jstr(it, "kind");
    if (kind == "folder") {
      folders.push_back(it);
    } else if (kind == "video") {
      videos.push_back(Json{{"path", it["path"]}, {"name", it["name"]}, {"size", it.value("size", 0)}, {"thumb", "none"}});
    }
  }
  return Json{{"path", listing["path"]},     {"name", listing["name"]}, {"parent", listing["parent"]},
              {"writable", listing["writable"]}, {"folders", std::move(folders)}, {"videos", std::move(videos)},
              {"noDl", false}};
}

// The details are read from a local copy, so the file is fetched into the cache first. If that
// fetch fails, the answer is null details and not an error; a failure inside getPhotoInfo is not
// caught here.
Json photoInfo(const smbRef& ref) {
  std::string local;
  try {
    local = smbCache(ref, kSmbThumbLimit).path;
  } catch (const std::exception&) {
    return Json{{"gps", nullptr}, {"place", nullptr}};
  }
  return getPhotoInfo(local);
}

void preview(W& w, R& r, const smbRef& ref) {
  const std::string kind = previewKind(ref.name());
  const std::string as = r.query("as");
  if (as.empty()) return writeJSON(w, Json{{"kind", kind}, {"noDl", false}, {"soffice", !findSoffice().empty()}});
  const std::string local = smbCache(ref, kSmbPreviewLimit).path;
  smbCacheSweepStart();
  if (previewAs(w, r, local, kind, as)) return;
  throw E("badAction");
}

void stream(W& w, R& r, const std::string& route, const smbRef& ref, const Device& d) {
  if (findFFmpeg().empty()) throw E("needFfmpeg");
  const std::string in = smbInputURL(ref);
  const VInfo info = smbProbe(ref);
  const std::string pq = "path=" + urlQuery(ref.vpath());
  const std::string q = r.query("q");
  if (route == "/rapi/hls/master.m3u8") return writeMaster(w, pq, info, q, vqFirst(d, clientIP(r)));
  if (route == "/rapi/hls/index.m3u8") return writePlaylist(w, pq, q, info.Duration);
  if (route == "/rapi/vstream")
    return streamFMP4(w, r, d.ID, in, r.query("copy") == "1", streamStart(r.query("t")), q);
  sendSegment(w, r, d.ID, in, info.Duration);
}

// The general query routes on a network path; false for a route they do not serve here.
bool queryRoute(W& w, R& r, const std::string& route, const Device& d, const std::string& p) {
  if (route == "/rapi/list") return writeJSON(w, smbList(d, p)), true;
  if (route == "/rapi/album") return writeJSON(w, smbAlbum(d, p)), true;
  if (route == "/rapi/videos") return writeJSON(w, smbVideos(d, p)), true;
  if (route == "/rapi/collect") {
    writeJSON(w, Json{{"items", Json::array()}, {"truncated", false}, {"noDl", false}, {"writable", true}});
    return true;
  }
  if (route == "/rapi/vthumb") throw E("noThumb", "", 404);
  static const std::vector<std::string> known = {
      "/rapi/thumb", "/rapi/vinfo",          "/rapi/photoinfo",      "/rapi/preview",   "/rapi/raw",
      "/rapi/download", "/rapi/hls/master.m3u8", "/rapi/hls/index.m3u8", "/rapi/hls/seg.ts", "/rapi/vstream"};
  // Unserved routes are declined before the path is parsed, since parseSMBPath throws for a bad
  // path or unknown ID and would turn a decline into an error. A new branch below needs its route
  // in this list; a listed route without a branch ends in stream.
  if (std::find(known.begin(), known.end(), route) == known.end()) return false;
  const smbRef ref = parseSMBPath(d, p);
  if (route == "/rapi/thumb") {
    smbSendThumb(w, r, ref, intOf(r.query("size")));
  } else if (route == "/rapi/vinfo") {
    writeJSON(w, toJson(smbProbe(ref)));
  } else if (route == "/rapi/photoinfo") {
    writeJSON(w, photoInfo(ref));
  } else if (route == "/rapi/preview") {
    preview(w, r, ref);
  } else if (route == "/rapi/raw") {
    smbSendFile(w, r, ref, false);
  } else if (route == "/rapi/download") {
    DownloadSlot slot;
    smbSendFile(w, r, ref, true);
  } else {
    stream(w, r, route, ref, d);
  }
  return true;
}

// POST /rapi/fs/… and /rapi/share/add: the body is read here, and handed back when declined.
bool bodyRoute(W& w, R& r, const std::string& route, const Device& d) {
  // Reading uses up the request body, so each return of false below has to come after rebody, or
  // the general handler would find nothing to read.
  const Json b = readBody(r);
  const std::string path = field(b, "path");
  if (route == "/rapi/fs/copy" || route == "/rapi/fs/move") {
    const std::string dest = field(b, "dest");
    const bool copy = route == "/rapi/fs/copy";
    // A move is declined only when neither end is a network path; a copy is always done here, even
    // between two local paths.
    if (!copy && !isSmb(path) && !isSmb(dest)) {
      rebody(r, b);
      return false;
    }
    std::string made;
    try {
      made = vMove(d, path, dest, copy);
    } catch (const vMoveErr& e) {
      throw apiErr(e.code, e.param, e.status);
    }
    writeJSON(w, Json{{"ok", true}, {"path", made}});
    return true;
  }
  if (!isSmb(path)) {
    rebody(r, b);
    return false;
  }
  if (route == "/rapi/fs/delete") {
    smbDelete(d, path);
    writeJSON(w, Json{{"ok", true}, {"path", ""}});
  } else if (route == "/rapi/fs/rename") {
    writeJSON(w, Json{{"ok", true}, {"path", smbRename(d, path, field(b, "name"))}});
  } else if (route == "/rapi/fs/mkdir") {
    writeJSON(w, Json{{"ok", true}, {"path", smbMkdir(d, path, field(b, "name"))}});
  } else if (route == "/rapi/share/add") {
    throw E("smbNoShareOut");
  } else {
    throw E("badAction");
  }
  return true;
}

}  // namespace

// The port is shown only when it is set and not 445. A host with colons gets brackets first, so
// that the port can be told apart: fe80::1 with port 1445 and share media gives
// [fe80::1]:1445/media.
Json smbPublic(const Mount& m) {
  std::string addr = m.Host;
  if (m.Port != 0 && m.Port != 445) {
    if (addr.find(':') != std::string::npos) addr = "[" + addr + "]";
    addr += ":" + std::to_string(m.Port);
  }
  if (!m.Share.empty()) addr += "/" + m.Share;
  return Json{{"id", m.ID},         {"name", m.Name},         {"addr", addr},
              {"user", m.User},     {"domain", m.Domain},     {"remember", m.Remember},
              {"locked", !mountPass(m).second}, {"path", "smb://" + m.ID + "/"}};
}

bool smbAPI(http::ResponseWriter& w, http::Request& r, const std::string& route, const Device& d) {
  if (route == "/rapi/smb/list") {
    Json items = Json::array();
    for (const Mount& m : myMounts(d)) items.push_back(smbPublic(m));
    writeJSON(w, Json{{"items", items}});
    return true;
  }
  if (route == "/rapi/smb/save") {
    writeJSON(w, smbPublic(smbSave(d, readBody(r))));
    return true;
  }
  if (route == "/rapi/smb/unlock") {
    Json b = readBody(r);
    auto rem = b.find("remember");
    // The remember flag counts only as a JSON true; a missing key or the string "true" means
    // false.
    smbUnlock(d, jstr(b, "id"), jstr(b, "pass"), rem != b.end() && rem->is_boolean() && rem->get<bool>());
    writeJSON(w, Json{{"ok", true}});
    return true;
  }
  if (route == "/rapi/smb/remove") {
    smbRemove(d, jstr(readBody(r), "id"));
    writeJSON(w, Json{{"ok", true}});
    return true;
  }
  if (route == "/rapi/smb/discover") {
    Json items = Json::array();
    for (const Found& f : discoverSMB()) items.push_back(toJson(f));
    writeJSON(w, Json{{"items", std::move(items)}});
    return true;
  }
  // This comes before the path query is looked at: bodyRoute takes its paths from the body, so the
  // test on the query would decline such a request.
  if (r.method == "POST" && (hasPrefix(route, "/rapi/fs/") || route == "/rapi/share/add"))
    return bodyRoute(w, r, route, d);
  if (route == "/rapi/upload") {
    // The target folder is in the query, so the request can be declined without touching the
    // upload's body.
    if (!isSmb(r.query("dir"))) return false;
    writeJSON(w, smbUpload(r, d));
    return true;
  }
  const std::string p = r.query("path");
  if (!isSmb(p)) return false;
  return queryRoute(w, r, route, d, p);
}

}  // namespace th
