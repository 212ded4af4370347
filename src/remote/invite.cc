/*
 * Joins a peer to the household over a libp2p stream and takes that access back once nothing
 * refers to the peer. The stream handler limits attempts per peer, reads one JSON request, has it
 * checked and bound, and sends one JSON line back. The household state is what both sides share:
 * the peer id is saved in the invite before the node pairs, because pruning revokes each allowed
 * peer that no device, unexpired invite or demo record keeps. The link builder produces the URL
 * that carries the token and, while a node runs, its pairing code.
 */
#include <set>

#include "base/clock.h"
#include "base/http/http.h"
#include "base/json.h"
#include "household/appapi.h"
#include "household/auth.h"
#include "household/invite.h"
#include "media/demo.h"
#include "remote/invite.h"
#include "remote/p2p.h"
#include "remote/web.h"
#include "server/config.h"
#include "server/listen.h"
#include "server/log.h"
#include "server/state.h"
#include "veldacore/core/pairing.h"

namespace th {

using namespace std::chrono_literals;

namespace {

constexpr auto kInviteLimit = 15s;
constexpr auto kInvitePair = 5s;
constexpr size_t kInviteMax = 16384;

// The first JSON value among the first 16384 bytes: read until it is whole, the writer ends
// or the limit is reached. Null when none decodes.
Json readFirstValue(const Ctx& ctx, const libp2p::NetStreamPtr& s, bool& cut) {
  std::string body;
  char chunk[4096];
  while (body.size() < kInviteMax) {
    // Asking only for what is left keeps the body within the limit: after 14096 bytes the next
    // read asks for 2288, not 4096.
    size_t n = s->read(ctx, chunk, std::min(sizeof(chunk), kInviteMax - body.size()));
    if (n == 0) break;
    body.append(chunk, n);
    // Nothing can be whole before the first closing brace.
    if (body.find('}') == std::string::npos) continue;
    // A brace does not make a value whole: {"a":{} has one, fails here and sends the loop on to
    // read more.
    try {
      return parseJsonFirst(body);
    } catch (const std::exception&) {
    }
  }
  cut = body.size() >= kInviteMax;
  // A value without a brace, such as null, is first parsed here.
  try {
    return parseJsonFirst(body);
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

std::string p2pInviteAnswer(const std::string& peer, const Json& req) {
  if (!req.is_object()) return "bad";
  auto text = [&](const char* key) -> std::string {
    auto it = req.find(key);
    return it != req.end() && it->is_string() ? it->get<std::string>() : "";
  };
  const std::string secret = text("secret"), code = text("code");
  try {
    // The code must name the peer at the other end of the connection, or one peer could have
    // another paired and granted.
    if (velda::ParsePairingCode(code).PeerID != peer) return "bad";
  } catch (const std::exception&) {
    return "bad";
  }
  const std::string h = hashSecret(secret);
  const int64_t t = now();
  const bool demoOn = demoModeOn();
  bool found = false, demo = false;
  try {
    // The flags are reset inside the callback, so its outcome rests on the latest run alone should
    // it be run again.
    mutate([&](State& s) {
      found = demo = false;
      for (auto& inv : s.Invites) {
        if (inv.Hash != h) continue;
        if (inv.Kind == "demo") {
          if (demoOn) found = demo = true;
          continue;
        }
        if (inv.Kind == "link" || inv.Kind == "app" || t >= inv.Expires) continue;
        // The peer that holds the invite may present it again; a different one ends the search and
        // gets "badInvite".
        if (!inv.P2PPeer.empty() && inv.P2PPeer != peer) break;
        inv.P2PPeer = peer;
        found = true;
      }
    });
    // A demo invite binds nothing: its peers are kept for a day instead.
    if (demo) demoNotePeer(peer);
  } catch (const std::exception&) {
    // Nothing was bound: pairing now would leave a grant that the next pruning takes away.
    return "bad";
  }
  if (!found) {
    logf("點對點連線：邀請碼不對或過期（%s）", p2pShort(peer));
    return "badInvite";
  }
  // The binding is already saved, so after "p2pNotReady" or a failed pairing the same peer can
  // retry until the invite expires.
  velda::NodePtr node = p2pNode();
  velda::ManagerPtr m = p2pManager();
  if (!node || !m) return "p2pNotReady";
  try {
    // The limit hangs on the background context, so the end of the stream does not break off a
    // pairing halfway.
    node->Pair(Context::withTimeout(Context::background(), kInvitePair), code);
    p2pGrant(*m, peer);
  } catch (const std::exception&) {
    return "bad";
  }
  logf("點對點連線：遠端憑邀請連入（%s），等他完成加入", p2pShort(peer));
  return "";
}

std::string p2pInviteReply(const std::string& error) {
  return dumpJson(Json{{"error", error}, {"ok", error.empty()}}) + "\n";
}

void p2pInviteHandler(const Ctx& parent, const libp2p::NetStreamPtr& s) {
  auto ctx = Context::withTimeout(parent, kInviteLimit);
  const std::string peer = s->conn()->remotePeer().toString();
  std::string error;
  bool cut = false;
  if (!allowClaim("p2p:" + peer)) {
    error = "tooMany";
  } else {
    Json req;
    try {
      req = readFirstValue(ctx, s, cut);
    } catch (const std::exception&) {
      req = nullptr;
    }
    error = p2pInviteAnswer(peer, req);
  }
  try {
    s->write(ctx, p2pInviteReply(error));
    s->closeWrite();
    // The rest of an oversized request is not read: its writer is told to stop.
    if (cut) s->stopSending(0);
  } catch (const std::exception&) {
    s->reset(0);
  }
}

void p2pPruneInvites() {
  velda::NodePtr node = p2pNode();
  velda::ManagerPtr m = p2pManager();
  if (!node || !m) return;
  std::set<std::string> keep;
  {
    auto s = LoadState();
    const int64_t t = now();
    for (auto& d : s->Devices)
      if (!d.P2PPeer.empty()) keep.insert(d.P2PPeer);
    for (auto& inv : s->Invites)
      if (!inv.P2PPeer.empty() && inv.Expires > t) keep.insert(inv.P2PPeer);
  }
  demoKeepPeers(keep);
  // A copy, since p2pRevoke changes the service's own list while the loop below runs.
  std::vector<std::string> allowed;
  try {
    for (auto& svc : m->Services())
      if (svc.ID == kP2PService) allowed = svc.AllowedPeers;
  } catch (const std::exception&) {
    return;
  }
  for (auto& peer : allowed)
    if (!keep.count(peer)) p2pRevoke(peer);
}

std::string p2pInviteLink(const std::string& host, const std::string& token) {
  std::string oc = p2pPairingCode();
  if (host.empty() && oc.empty()) return "";
  // Keys in byte order: fp, i, id, oc, u, w.
  std::vector<std::pair<std::string, std::string>> q;
  if (std::string fp = tlsSetup().fingerprint; !fp.empty()) q.emplace_back("fp", fp);
  q.emplace_back("i", token);
  q.emplace_back("id", serverID());
  if (!oc.empty()) q.emplace_back("oc", oc);
  q.emplace_back("u", "http://" + host + "/");
  if (!oc.empty())
    if (std::string w = p2pWebAddr(); !w.empty()) q.emplace_back("w", w);
  std::string qs;
  for (auto& [k, v] : q) qs += (qs.empty() ? "" : "&") + k + "=" + http::queryEscape(v);
  return "tarnhold://invite?" + qs;
}

}  // namespace th
