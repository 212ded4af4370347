/*
 * Hands out temporary loopback URLs for vault entries and answers requests for them. vaultInputURL
 * stores session, entry id and expiry under a fresh reference; serveVaultIn cuts that reference
 * out of the path, looks it up and streams the entry. Destroying the vFeedRef erases the row, so
 * its holder keeps it until the request has been looked up.
 */
#include "vault/feed.h"

#include <map>
#include <mutex>

#include "base/clock.h"
#include "base/http/serve.h"
#include "base/text.h"
#include "server/config.h"
#include "server/errors.h"
#include "server/listen.h"
#include "vault/seams.h"
#include "vault/store.h"
#include "vault/stream.h"

namespace th {
namespace {

constexpr int64_t kSec = 1000000000;
constexpr int64_t kThumbRefLife = 120;

}  // namespace

std::mutex& vInRefMu() {
  static std::mutex mu;
  return mu;
}

std::map<std::string, vInRef>& vInRefs() {
  static std::map<std::string, vInRef> table;  // guarded by vInRefMu
  return table;
}

std::string vFeedBase() { return "http://127.0.0.1:" + std::to_string(settings().port) + "/vaultin/"; }

// Dots in folder names don't count: "a.b/Clip.MP4" gives ".mp4", "a.b/clip" gives "".
std::string vExtOf(std::string_view name) {
  size_t slash = name.find_last_of('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = base.rfind('.');
  return dot == std::string_view::npos ? "" : toLowerAscii(base.substr(dot));
}

vFeedRef::~vFeedRef() { release(); }

void vFeedRef::release() {
  // Empty after an earlier release, so the destructor's second call does nothing.
  if (ref_.empty()) return;
  std::lock_guard l(vInRefMu());
  vInRefs().erase(ref_);
  ref_.clear();
}

std::unique_ptr<vFeedRef> vaultInputURL(const std::shared_ptr<vSess>& s, const std::string& id,
                                        const std::string& name) {
  const int64_t now = clock().nowNanos();
  std::string ref = vNewID() + vNewID();
  {
    std::lock_guard l(vInRefMu());
    auto& inRefs = vInRefs();
    // An expired row would otherwise keep its session alive through the shared_ptr.
    for (auto it = inRefs.begin(); it != inRefs.end();) it = it->second.exp <= now ? inRefs.erase(it) : std::next(it);
    inRefs[ref] = vInRef{s, id, now + kThumbRefLife * kSec};
  }
  auto out = std::unique_ptr<vFeedRef>(new vFeedRef());
  out->url = vFeedBase() + ref + vExtOf(name);
  out->ref_ = std::move(ref);
  return out;
}

size_t vFeedRefCount() {
  std::lock_guard l(vInRefMu());
  return vInRefs().size();
}

void serveVaultIn(http::ResponseWriter& w, http::Request& r) {
  if (!isLocalRequest(r)) return http::error(w, "local only", 403);
  std::string_view rest = std::string_view(r.path).substr(std::string_view("/vaultin/").size());
  // Lower-casing keeps the length, so the extension's size cuts the original text: "abc.MP4"
  // leaves "abc".
  std::string ref(rest.substr(0, rest.size() - vExtOf(rest).size()));
  if (ref.empty() || ref.find('/') != std::string::npos) return http::error(w, "gone", 404);
  if (auto key = vaultKeyFor(ref)) {
    w.header().set("Content-Type", "application/octet-stream");
    w.header().set("Content-Length", std::to_string(key->size()));
    w.writeHeader(200);
    return w.write(*key);
  }
  vInRef in;
  {
    std::lock_guard l(vInRefMu());
    auto it = vInRefs().find(ref);
    // Copied out so the lock isn't held while streaming; the copy keeps the session alive if the
    // reference is released meanwhile.
    if (it != vInRefs().end()) in = it->second;
  }
  // An unknown reference leaves in.s null and gets the same 404 as an expired one.
  if (!in.s || in.exp <= clock().nowNanos()) return http::error(w, "gone", 404);
  std::unique_ptr<vReader> rd;
  try {
    rd = vOpenFile(in.s, in.id);
  } catch (const apiErr&) {
    return http::error(w, "gone", 404);
  }
  w.header().set("Content-Type", "application/octet-stream");
  w.header().set("Cache-Control", "no-store");
  vServeReader(w, r, *rd, "", 0, "");
}

}  // namespace th
