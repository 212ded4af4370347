/*
 * Keeps the services offered to paired peers and the local forwards, stores both in
 * application.json, and tracks the running sessions so they can be stopped when a rule goes.
 * NewManager loads the file, installs the two stream handlers and then opens a listener for each
 * stored forward. A service change edits the map under mu, writes the whole file and takes the
 * edit back if writing throws; sessions are stopped after mu is released. Close undoes the start:
 * listeners, sessions, then handlers.
 */
#include "veldacore/forward/registry.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "base/clock.h"
#include "base/fs.h"
#include "base/text.h"
#include "veldacore/core/connection_protection.h"
#include "veldacore/core/statefile.h"
#include "veldacore/forward/tcp.h"
#include "veldacore/forward/udp.h"

namespace velda {

namespace {

const char* kClosedText = "use of closed network connection";

[[noreturn]] void fileFail(const char* op, const std::string& path, int err) {
  throw Error(std::string(op) + " " + path + ": " + th::errnoText(err));
}

// The host and port of "host:port" or "[host]:port", as a Go-style address split does it.
std::pair<std::string, std::string> splitHostPort(const std::string& addr) {
  // Always throws; the return type is there so that the callers can write `return fail(...)`.
  auto fail = [&](const char* why) -> std::pair<std::string, std::string> {
    throw Error("address " + addr + ": " + why);
  };
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return fail("missing port in address");
  std::string host;
  if (!addr.empty() && addr[0] == '[') {
    size_t end = addr.find(']');
    if (end == std::string::npos) return fail("missing ']' in address");
    if (end + 1 == addr.size()) return fail("missing port in address");
    // The last colon must directly follow the bracket: "[::1]:80:90" has too many colons, and
    // "[::1]x:80" counts as lacking a port.
    if (end + 1 != colon) return fail(addr[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    host = addr.substr(1, end - 1);
    if (host.find('[') != std::string::npos) return fail("unexpected '[' in address");
  } else {
    host = addr.substr(0, colon);
    if (host.find(':') != std::string::npos) return fail("too many colons in address");
    if (host.find('[') != std::string::npos) return fail("unexpected '[' in address");
  }
  std::string port = addr.substr(colon + 1);
  if (port.find(']') != std::string::npos || host.find(']') != std::string::npos)
    return fail("unexpected ']' in address");
  return {host, port};
}

bool isLoopbackIP(const std::string& host) {
  unsigned char b[16];
  if (inet_pton(AF_INET, host.c_str(), b) == 1) return b[0] == 127;
  if (inet_pton(AF_INET6, host.c_str(), b) != 1) return false;
  static const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(b, b + 16, one)) return true;
  return std::equal(b, b + 12, mapped) && b[12] == 127;
}

}  // namespace

std::string encodeDiskConfig(const diskConfig& c) { return th::dumpJson(th::toJson(c), 2) + "\n"; }

void validLoopbackAddr(const std::string& addr) {
  auto [host, port] = splitHostPort(addr);
  if (!isLoopbackIP(host)) throw Error("only numeric loopback IP is allowed: " + th::quoteGo(addr));
  // At most five digits, so stoi below sees 99999 at the highest and cannot overflow; the range
  // check then refuses what is above 65535.
  bool digits = !port.empty() && port.size() <= 5 && std::all_of(port.begin(), port.end(), [](char c) {
    return c >= '0' && c <= '9';
  });
  if (!digits || std::stoi(port) < 1 || std::stoi(port) > 65535) throw Error("invalid port in " + th::quoteGo(addr));
}

// Turns the parser's exceptions into Error, the type the callers catch to put their own prefix in
// front.
th::libp2p::PeerId decodePeer(const std::string& text) {
  try {
    return th::libp2p::PeerId::parse(text);
  } catch (const std::exception& e) {
    throw Error(e.what());
  }
}

Manager::~Manager() { Close(); }

ManagerPtr NewManager(const th::Ctx& ctx, const std::shared_ptr<velda::Node>& node, const std::string& folder) {
  if (!node || !node->Host || !node->Peers) throw Error("P2P node is not initialized");
  ManagerPtr m(new Manager());
  m->Node = node;
  m->ctx = th::Context::withCancel(ctx);
  m->cancel = [c = m->ctx] { c->cancel(); };
  m->path = th::joinPath(folder, "application.json");
  try {
    m->load();
  } catch (...) {
    // Marking the manager closed makes the destructor's Close return at once, so it does not
    // remove stream handlers from the host that this manager never installed.
    m->cancel();
    m->closed = true;
    throw;
  }
  // The handlers hold the manager weakly, so the host does not keep it alive; a stream that
  // arrives after its end is reset.
  std::weak_ptr<Manager> weak = m;
  node->Host->SetStreamHandler(kForwardTCPProtocol, [weak](const th::Ctx& c, const th::libp2p::NetStreamPtr& s) {
    if (auto self = weak.lock()) self->handleTCP(c, s);
    else resetStream(s);
  });
  node->Host->SetStreamHandler(kForwardUDPProtocol, [weak](const th::Ctx& c, const th::libp2p::NetStreamPtr& s) {
    if (auto self = weak.lock()) self->handleUDP(c, s);
    else resetStream(s);
  });
  // A copy, so mu is not held while the listeners are opened.
  std::vector<Forward> stored = m->Forwards();
  for (auto& f : stored) {
    try {
      auto l = m->openForward(f);
      std::lock_guard lk(m->mu);
      m->listeners[f.ID] = l;
    } catch (const std::exception& e) {
      // Dropping `m` would not be enough: the serving threads of forwards already opened hold the
      // manager too, and Close is what shuts their listeners.
      m->Close();
      throw Error("restore forward " + f.ID + ": " + e.what());
    }
  }
  return m;
}

std::optional<diskConfig> decodeDiskConfig(std::string_view text) {
  diskConfig cfg;
  try {
    th::fromJson(th::parseJson(text), cfg);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (cfg.Version != 1) return std::nullopt;
  return cfg;
}

void validateService(const Service& s, const PairedFn& paired) {
  if (!validID(s.ID) || (s.Protocol != "tcp" && s.Protocol != "udp"))
    throw Error("invalid service ID or protocol (tcp/udp)");
  try {
    validLoopbackAddr(s.Target);
  } catch (const Error& e) {
    throw Error(std::string("invalid target: ") + e.what());
  }
  if (s.AllowedPeers.empty() || s.AllowedPeers.size() > kMaxAllowedPeers)
    throw Error("service requires 1-64 allowed peers");
  // One unknown or unpaired peer refuses the whole service. During load that means the service is
  // dropped, not just the peer.
  for (auto& p : s.AllowedPeers) {
    try {
      decodePeer(p);
    } catch (const Error& e) {
      throw Error(std::string("invalid allowed peer: ") + e.what());
    }
    if (!paired(p)) throw Error("allowed peer " + p + " has not been paired");
  }
}

void validateForward(const Forward& f, const PairedFn& paired) {
  // The service id is checked for its form alone and not looked up in this manager's own services.
  if (!validID(f.ID) || !validID(f.ServiceID) || (f.Protocol != "tcp" && f.Protocol != "udp"))
    throw Error("invalid forward ID, service ID or protocol");
  try {
    validLoopbackAddr(f.Listen);
  } catch (const Error& e) {
    throw Error(std::string("invalid listen: ") + e.what());
  }
  try {
    decodePeer(f.PeerID);
  } catch (const Error& e) {
    throw Error(std::string("invalid forward peer: ") + e.what());
  }
  if (!paired(f.PeerID)) throw Error("forward peer " + f.PeerID + " has not been paired");
}

namespace {

// The entries that pass `check`, the first of each id, in the file's order.
template <class T, class Check>
std::vector<T> firstValid(const std::vector<T>& in, Check check) {
  std::vector<T> out;
  for (auto& e : in) {
    // Compared with the kept entries only: if the first of two entries "web" is invalid, the
    // second still gets its chance.
    if (std::any_of(out.begin(), out.end(), [&](const T& k) { return k.ID == e.ID; })) continue;
    try {
      check(e);
    } catch (const Error&) {
      continue;
    }
    out.push_back(e);
  }
  return out;
}

}  // namespace

diskConfig keepValid(const diskConfig& c, const PairedFn& paired) {
  return {c.Version, firstValid(c.Services, [&](const Service& s) { validateService(s, paired); }),
          firstValid(c.Forwards, [&](const Forward& f) { validateForward(f, paired); })};
}

bool Manager::paired(const std::string& peerID) { return Node->Peers->Get(peerID).has_value(); }

void Manager::load() {
  auto rd = th::readFile(path);
  if (rd.missing()) return;
  // A file that exists but cannot be read stops the start. Going on with empty maps would let the
  // next persistLocked replace it.
  if (!rd.ok()) fileFail("read", path, rd.err);
  auto cfg = decodeDiskConfig(rd.data);
  // Broken JSON and an unknown version are treated alike: the file is renamed aside and the
  // manager starts empty, because the next write goes to the same path.
  if (!cfg) {
    ::rename(path.c_str(), (path + ".broken-" + std::to_string(th::now())).c_str());
    return;
  }
  // Entries dropped here remain in the file until the next persistLocked, which writes just what
  // is in memory.
  auto kept = keepValid(*cfg, [this](const std::string& p) { return paired(p); });
  for (auto& s : kept.Services) services.emplace(s.ID, s);
  for (auto& f : kept.Forwards) forwards.emplace(f.ID, f);
}

// The caller holds mu. That keeps both maps still while they are copied and also serialises the
// writes of this path, as replaceStateFile requires.
void Manager::persistLocked() {
  diskConfig cfg{1, {}, {}};
  for (auto& [id, s] : services) cfg.Services.push_back(s);  // std::map keeps byte order
  for (auto& [id, f] : forwards) cfg.Forwards.push_back(f);
  std::string bytes = encodeDiskConfig(cfg);

  replaceStateFile(path, ".application-", bytes);
}

void Manager::AddService(const std::string& id, const std::string& protocol, const std::string& target,
                         const std::vector<std::string>& allowedPeers) {
  Service s{id, protocol, target, allowedPeers};
  // Validation asks the peer store, so it runs before mu is taken.
  validateService(s, [this](const std::string& p) { return paired(p); });
  std::lock_guard lk(mu);
  if (closed) throw Error(kClosedText);
  if (services.count(id)) throw Error("service " + id + " already exists");
  services[id] = s;
  try {
    persistLocked();
  } catch (...) {
    // A failed write leaves the map as it was before the call.
    services.erase(id);
    throw;
  }
}

void Manager::GrantServicePeer(const std::string& serviceID, const std::string& peerID) {
  try {
    decodePeer(peerID);
  } catch (const Error& e) {
    throw Error(std::string("invalid peer: ") + e.what());
  }
  if (!paired(peerID)) throw Error("peer " + peerID + " is not paired");
  std::lock_guard lk(mu);
  if (closed) throw Error(kClosedText);
  auto it = services.find(serviceID);
  if (it == services.end()) throw Error("service " + serviceID + " not found");
  auto& peers = it->second.AllowedPeers;
  // A peer that is already allowed counts as success, without writing the file.
  if (std::find(peers.begin(), peers.end(), peerID) != peers.end()) return;
  if (peers.size() >= kMaxAllowedPeers) throw Error("service allows at most 64 peers");
  peers.push_back(peerID);
  try {
    persistLocked();
  } catch (...) {
    // mu has been held since the push_back, so the last entry is still the one added.
    peers.pop_back();
    throw;
  }
}

void Manager::DenyServicePeer(const std::string& serviceID, const std::string& peerID) {
  {
    std::lock_guard lk(mu);
    if (closed) throw Error(kClosedText);
    auto it = services.find(serviceID);
    if (it == services.end()) throw Error("service " + serviceID + " not found");
    Service old = it->second;
    auto& peers = it->second.AllowedPeers;
    peers.erase(std::remove(peers.begin(), peers.end(), peerID), peers.end());
    // An unchanged size means the peer was not in the list; nothing has been modified yet, so no
    // restoring is needed.
    if (peers.size() == old.AllowedPeers.size())
      throw Error("peer " + peerID + " is not authorized for service " + serviceID);
    // A service needs at least one peer, and load would drop one without. After this `it` and
    // `peers` are invalid, so the rollback goes by serviceID.
    if (peers.empty()) services.erase(it);
    try {
      persistLocked();
    } catch (...) {
      services[serviceID] = std::move(old);
      throw;
    }
  }
  // stopSessions takes mu itself, so the block above must have released it. Sessions that carry a
  // RuleID keep running even when service and peer match.
  stopSessions([&](const Session& s) { return s.RuleID.empty() && s.ServiceID == serviceID && s.PeerID == peerID; });
}

void Manager::RemoveService(const std::string& id) {
  {
    std::lock_guard lk(mu);
    auto it = services.find(id);
    if (it == services.end()) throw Error("service " + id + " not found");
    Service old = it->second;
    services.erase(it);
    try {
      persistLocked();
    } catch (...) {
      services[id] = std::move(old);
      throw;
    }
  }
  stopSessions([&](const Session& s) { return s.RuleID.empty() && s.ServiceID == id; });
}

std::vector<Service> Manager::Services() {
  std::lock_guard lk(mu);
  std::vector<Service> out;
  for (auto& [id, s] : services) out.push_back(s);
  return out;
}

std::vector<Forward> Manager::Forwards() {
  std::lock_guard lk(mu);
  std::vector<Forward> out;
  for (auto& [id, f] : forwards) out.push_back(f);
  return out;
}

void Manager::ClosePeer(const std::string& peerID) {
  // Takes in sessions with and without a RuleID; the stored services and forwards are not changed.
  stopSessions([&](const Session& s) { return s.PeerID == peerID; });
}

void Manager::Close() {
  std::map<std::string, ListenerPtr> taken;
  {
    std::lock_guard lk(mu);
    // A second call returns at once, even while the first is still shutting things down on another
    // thread.
    if (closed) return;
    closed = true;
    taken.swap(listeners);
  }
  if (cancel) cancel();
  for (auto& [id, l] : taken) l->close();
  // beginSession refuses once `closed` is set, so no session can be added after this pass has
  // collected its stop functions.
  stopSessions([](const Session&) { return true; });
  if (Node && Node->Host) {
    Node->Host->RemoveStreamHandler(kForwardTCPProtocol);
    Node->Host->RemoveStreamHandler(kForwardUDPProtocol);
  }
}

// Unpaired peer, unknown service, wrong protocol and missing permission all give the same nullopt.
// The result is a copy, usable without mu.
std::optional<Service> Manager::serviceFor(const std::string& peerID, const std::string& serviceID,
                                           const std::string& protocol) {
  if (!paired(peerID)) return std::nullopt;
  std::lock_guard lk(mu);
  auto it = services.find(serviceID);
  if (it == services.end() || it->second.Protocol != protocol) return std::nullopt;
  auto& peers = it->second.AllowedPeers;
  if (std::find(peers.begin(), peers.end(), peerID) == peers.end()) return std::nullopt;
  return it->second;
}

th::libp2p::NetStreamPtr Manager::openStream(const th::Ctx& c, const std::string& peerID, const std::string& protocol) {
  if (!paired(peerID)) throw Error("peer " + peerID + " is not paired");
  decodePeer(peerID);
  try {
    Node->Dial(c, peerID);
  } catch (const std::exception& e) {
    throw Error(std::string("P2P dial: ") + e.what());
  }
  auto s = Node->OpenPeerStream(c, peerID, protocol == "udp" ? kForwardUDPProtocol : kForwardTCPProtocol);
  // Dialling and opening take time, in which the peer may have been unpaired; the second check
  // keeps such a stream from being used.
  if (!paired(peerID)) {
    resetStream(s);
    throw Error("peer unpaired while opening stream");
  }
  return s;
}

Session Manager::beginSession(StopFn stop, Session rec) {
  std::lock_guard lk(mu);
  // Checked under the same lock as the insertion, so parallel calls cannot exceed the limit
  // together.
  if (closed || sessions_.size() >= kMaxSessions) throw Error("session limit reached or manager closed");
  rec.ID = ++nextID;
  sessions_[rec.ID] = {rec, std::move(stop)};
  // The caller needs this copy: it carries the new ID by which endSession finds the entry.
  return rec;
}

void Manager::endSession(const Session& s) {
  std::lock_guard lk(mu);
  sessions_.erase(s.ID);
}

// Copies the matching stop functions under mu and calls them after releasing it, so a stop
// function may itself reach endSession. Entries stay listed until endSession removes them, and a
// session may already have ended when its function is called. The filter runs under mu and must
// not call methods that lock it.
void Manager::stopSessions(const std::function<bool(const Session&)>& filter) {
  std::vector<StopFn> stops;
  {
    std::lock_guard lk(mu);
    for (auto& [id, e] : sessions_)
      if (filter(e.first)) stops.push_back(e.second);
  }
  for (auto& s : stops)
    if (s) s();
}

std::vector<Session> Manager::sessions() {
  std::lock_guard lk(mu);
  std::vector<Session> out;
  for (auto& [id, e] : sessions_) out.push_back(e.first);
  return out;
}

// Listening starts on the calling thread, so a failure there reaches the caller as an exception.
// The detached thread then holds the manager and the listener until serving returns, which means
// dropping outside references does not end a forward; closing the listener is Close's task.
ListenerPtr Manager::openForward(const Forward& f) {
  if (f.Protocol == "udp") {
    auto l = udpListener::listen(f.Listen);
    std::thread([self = shared_from_this(), l, f] { self->serveUDP(l, f); }).detach();
    return l;
  }
  auto l = tcpListener::listen(f.Listen);
  std::thread([self = shared_from_this(), l, f] { self->serveTCP(l, f); }).detach();
  return l;
}

}  // namespace velda
