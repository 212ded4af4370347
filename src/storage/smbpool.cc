/*
 * Keeps one logged-in SMB session per network folder and runs operations on its share trees. smbDo
 * is the usual way in: it gets the entry from smbGet, which dials through smbDial when no live
 * session exists, connects the tree with share, then calls the operation. A failure that isConnErr
 * recognises drops the entry and allows one more attempt, while other failures are translated to
 * API errors. The reaper uses the same map and locks to close entries left idle.
 */
#include "storage/smbpool.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>

#include "base/clock.h"
#include "base/text.h"
#include "server/errors.h"
#include "server/log.h"
#include "server/timescale.h"

namespace th {

namespace {

using namespace std::chrono_literals;

constexpr auto kTCPTimeout = 8s;
constexpr auto kLoginTimeout = 15s;

std::mutex poolMu;  // guards pool; taken before any entry's mu
std::map<std::string, std::shared_ptr<smbConn>> pool;
std::atomic<int64_t> dials{0};

// Connects within the timeout; true on success.
bool tcpProbe(const sockaddr* sa, socklen_t len, std::chrono::milliseconds timeout) {
  int fd = ::socket(sa->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = false;
  int rc = ::connect(fd, sa, len);
  if (rc == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    // A non-blocking socket becomes writable when the connect finishes, whether it succeeded or
    // failed. SO_ERROR tells the two apart: a refused connection polls as ready but leaves a
    // non-zero error.
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, int(timeout.count())) == 1) {
      int err = 0;
      socklen_t el = sizeof err;
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) == 0 && err == 0;
    }
  }
  ::close(fd);
  return ok;
}

// Expects text already in lower case, since the words are compared as they stand: "Logon failure"
// matches only once it has become "logon failure".
bool textSaysLogin(const std::string& lower) {
  for (auto w : {"logon", "access is denied", "account", "password", "user name"})
    if (lower.find(w) != std::string::npos) return true;
  return false;
}

}  // namespace

// Decides whether smbDo may retry on a new session. The error kind is checked first, then the
// message, so exceptions of other types count too if their wording fits.
bool isConnErr(const std::exception& e) {
  if (auto* se = dynamic_cast<const smb::Error*>(&e); se && se->kind == smb::Kind::broken) return true;
  std::string t = toLowerAscii(e.what());
  if (t.find("connection") != std::string::npos || t.find("broken pipe") != std::string::npos ||
      t.find("network name was deleted") != std::string::npos)
    return true;
  return t.find("session") != std::string::npos && t.find("deleted") != std::string::npos;
}

// The typed kind takes precedence over the wording. The text is searched only for errors that are
// not smb::Error or whose kind has no case here.
void throwSmbErr(const std::exception& e) {
  if (auto* ae = dynamic_cast<const apiErr*>(&e)) throw *ae;
  if (auto* se = dynamic_cast<const smb::Error*>(&e)) {
    switch (se->kind) {
      case smb::Kind::notFound: throw E("noFile");
      case smb::Kind::exists: throw E("exists");
      case smb::Kind::accessDenied: throw E("noAccess");
      case smb::Kind::noSpace: throw E("diskFull");
      default: break;
    }
  }
  std::string t = toLowerAscii(e.what());
  if (t.find("access is denied") != std::string::npos) throw E("noAccess");
  if ((t.find("disk") != std::string::npos && t.find("full") != std::string::npos) ||
      t.find("not enough space") != std::string::npos)
    throw E("diskFull");
  throw E("smbFail", e.what());
}

void throwTreeErr(const std::exception& e, const std::string& share) {
  if (auto* ae = dynamic_cast<const apiErr*>(&e)) throw *ae;
  std::string raw = e.what(), t = toLowerAscii(raw);
  auto* se = dynamic_cast<const smb::Error*>(&e);
  // While connecting a tree, notFound means the share itself is missing, so it becomes smbNoShare
  // and not the noFile of throwSmbErr. BAD_NETWORK_NAME is searched in the raw text because the
  // lowered copy could not contain it.
  if ((se && se->kind == smb::Kind::notFound) || t.find("network name cannot be found") != std::string::npos ||
      raw.find("BAD_NETWORK_NAME") != std::string::npos)
    throw E("smbNoShare", share);
  if ((se && se->kind == smb::Kind::accessDenied) || t.find("access is denied") != std::string::npos)
    throw E("noAccess");
  throw E("smbFail", raw);
}

std::shared_ptr<smb::Server> smbDial(const Mount& m, const std::string& pass) {
  int64_t port = m.Port == 0 ? 445 : m.Port;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* res = nullptr;
  if (::getaddrinfo(m.Host.c_str(), nullptr, &hints, &res) != 0 || !res) {
    // Without AI_ADDRCONFIG, so that loopback-only hosts still resolve numeric and local names.
    hints.ai_flags = 0;
    if (res) ::freeaddrinfo(res);
    res = nullptr;
    if (::getaddrinfo(m.Host.c_str(), nullptr, &hints, &res) != 0 || !res) throw E("smbNoHost", m.Host);
  }
  std::string numeric;
  // A port outside 1 to 65535, such as 70000, skips the probes and ends as smbNoConn.
  if (port > 0 && port <= 65535) {
    // Addresses are tried one after another, each with its own timeout, so two silent ones ahead
    // of a good one cost about 16 s.
    for (addrinfo* a = res; a && numeric.empty(); a = a->ai_next) {
      // The lookup was made without a service, so the port is filled in on a copy of the address.
      sockaddr_storage ss{};
      std::memcpy(&ss, a->ai_addr, a->ai_addrlen);
      char buf[INET6_ADDRSTRLEN] = {};
      if (a->ai_family == AF_INET) {
        reinterpret_cast<sockaddr_in*>(&ss)->sin_port = htons(uint16_t(port));
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, buf, sizeof buf);
      } else if (a->ai_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port = htons(uint16_t(port));
        ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, buf, sizeof buf);
      } else {
        continue;
      }
      if (tcpProbe(reinterpret_cast<sockaddr*>(&ss), a->ai_addrlen,
                   std::chrono::duration_cast<std::chrono::milliseconds>(kTCPTimeout)))
        numeric = buf;
    }
  }
  ::freeaddrinfo(res);
  if (numeric.empty()) throw E("smbNoConn", m.Host);

  smb::Creds c;
  // Login gets the numeric address that answered the probe, so the name is not resolved again to
  // one that may not answer.
  c.host = numeric;
  c.port = int(port);
  c.user = m.User.empty() ? "guest" : m.User;
  c.pass = pass;
  c.domain = m.Domain;
  try {
    auto s = smb::Server::login(c, std::chrono::duration_cast<std::chrono::milliseconds>(kLoginTimeout));
    dials++;
    return s;
  } catch (const smb::Error& e) {
    logf("網路資料夾連線失敗：%s：%v", m.Host, e.what());
    std::string t = toLowerAscii(e.what());
    if (e.kind == smb::Kind::accessDenied || textSaysLogin(t)) throw E("smbLogin");
    throw E("smbFail", e.what());
  }
}

int64_t smbDialCount() { return dials.load(); }

SmbTree smbConn::share(const std::string& name) {
  std::lock_guard lk(mu);
  if (!sess || sess->closed()) throw E("smbNoConn");
  // The name is recorded only after connectTree succeeds, so a failed connect is tried again on
  // the next call.
  if (!shares.count(name)) {
    try {
      sess->connectTree(name);
    } catch (const smb::Error& e) {
      if (e.kind == smb::Kind::broken) throw;  // the caller decides on a second attempt
      throwTreeErr(e, name);
    }
    shares.insert(name);
  }
  return SmbTree{sess, name};
}

void smbConn::close() {
  std::lock_guard lk(mu);
  closeLocked();
}

void smbConn::closeLocked() {
  if (sess) sess->logoff();
  sess.reset();
  shares.clear();
}

std::shared_ptr<smbConn> smbGet(const Mount& m) {
  auto [pass, known] = mountPass(m);
  if (!known) throw E("smbNeedPass");
  std::shared_ptr<smbConn> c;
  {
    // The pool mutex covers only the lookup. Dialling happens under the entry's own mutex, so a
    // slow server does not hold up the lookup of other folders.
    std::lock_guard lk(poolMu);
    auto& slot = pool[m.ID];
    if (!slot) slot = std::make_shared<smbConn>();
    c = slot;
  }
  std::lock_guard lk(c->mu);
  c->last = clock().nowNanos();
  // A caller that waited while another one dialled finds the new session here and does not dial
  // again.
  if (c->sess && !c->sess->closed()) return c;
  auto s = smbDial(m, pass);
  // The session is owned by the entry, so a callback holding a shared pointer to the entry would
  // form a cycle and keep both alive.
  std::weak_ptr<smbConn> weak = c;
  s->onIdle([weak] {
    if (auto e = weak.lock()) e->last = clock().nowNanos();
  });
  c->sess = std::move(s);
  // These names belong to the previous session. Left in place, they would make share skip
  // connectTree on the new one.
  c->shares.clear();
  return c;
}

// The operation may run twice, so it must be able to start over after a partial first run. The
// second attempt either returns or throws, so the loop never ends without a result.
void smbDo(const Mount& m, const std::string& shareName, const std::function<void(const SmbTree&)>& op) {
  for (int attempt = 0; attempt < 2; attempt++) {
    std::shared_ptr<smbConn> c = smbGet(m);  // its error ends at once
    SmbTree t;
    try {
      t = c->share(shareName);
    } catch (const std::exception& e) {
      if (attempt == 0 && isConnErr(e)) {
        smbDrop(m.ID);
        continue;
      }
      if (dynamic_cast<const apiErr*>(&e)) throw;
      throwSmbErr(e);
    }
    try {
      op(t);
      return;
    } catch (const std::exception& e) {
      if (attempt == 0 && isConnErr(e)) {
        smbDrop(m.ID);
        continue;
      }
      throwSmbErr(e);
    }
  }
}

void smbDrop(const std::string& id) {
  std::lock_guard lk(poolMu);
  auto it = pool.find(id);
  if (it == pool.end()) return;
  it->second->close();
  pool.erase(it);
}

void smbReap() {
  const int64_t limit = scaledNanos(int64_t(600) * 1'000'000'000);
  const int64_t t = clock().nowNanos();
  std::lock_guard lk(poolMu);
  for (auto it = pool.begin(); it != pool.end();) {
    smbConn& c = *it->second;
    // An entry that is dialling, or whose session has contexts or files out, is in use.
    std::unique_lock ck(c.mu, std::try_to_lock);
    bool inUse = !ck.owns_lock() || (c.sess && c.sess->busy() > 0);
    // Unscaled, an entry last used 601 s ago goes and one at exactly 600 s stays. An entry whose
    // dial failed has no session and leaves by the same rule.
    if (!inUse && t - c.last.load() > limit) {
      c.closeLocked();
      // Erasing may destroy the entry together with its mutex, so the lock has to be released
      // first.
      ck.unlock();
      it = pool.erase(it);
    } else {
      ++it;
    }
  }
}

void smbReaper() {
  for (;;) {
    sleepFor(std::chrono::nanoseconds(scaledNanos(int64_t(60) * 1'000'000'000)));
    smbReap();
  }
}

}  // namespace th
