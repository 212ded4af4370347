/*
 * Opens the server's listeners, all feeding one HTTP server and sharing one TLS setup. Depending
 * on the listen mode it either binds every address at once or binds loopback and keeps a set of
 * home-network listeners in step with the machine's current addresses. The certificate is loaded
 * from the data directory, or created there, the first time a listener is served.
 */
#include "server/listen.h"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <ctime>
#include <map>
#include <mutex>
#include <set>

#include "base/chan.h"
#include "base/clock.h"
#include "base/codec.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "base/selfcert.h"
#include "host/homenet.h"
#include "host/watchdog.h"
#include "household/appapi.h"
#include "server/config.h"
#include "server/frontdoor.h"
#include "server/log.h"
#include "server/state.h"
#include "server/timescale.h"

namespace th {

namespace {

// One server for all listeners, created on first use; its stall timeout goes through the same
// scaling as the other waits here.
http::Server& server() {
  static http::Server s([](http::ResponseWriter& w, http::Request& r) { handle(w, r); }, [] {
    http::ServerOptions o;
    o.stallTimeoutMs = int(scaled(std::chrono::milliseconds(o.stallTimeoutMs)).count());
    o.log = [](const std::string& line) { logf("%s", line); };
    return o;
  }());
  return s;
}

void serveOn(std::shared_ptr<http::Listener> l) { server().serve(std::move(l), tlsSetup().config); }

std::mutex lanMu;  // guarded: lanListeners; taken after the state lock (LoadState), never before
std::map<std::string, std::shared_ptr<http::Listener>> lanListeners;

std::string ipText(const std::array<uint8_t, 4>& ip) {
  return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." + std::to_string(ip[3]);
}

// ---- certificate ----

struct Cert {
  X509* x = nullptr;
  ~Cert() { X509_free(x); }
};

// Hashes the DER form, so the line breaks and surrounding text of the PEM file do not affect the
// fingerprint. Returns "" when the certificate cannot be parsed or encoded.
std::string derFingerprint(const std::string& certPem) {
  BIO* b = BIO_new_mem_buf(certPem.data(), int(certPem.size()));
  Cert c;
  c.x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  if (!c.x) return "";
  unsigned char* der = nullptr;
  // With a null pointer passed in, OpenSSL allocates the buffer itself, hence the OPENSSL_free
  // below.
  int len = i2d_X509(c.x, &der);
  if (len <= 0) return "";
  std::string d(reinterpret_cast<char*>(der), size_t(len));
  OPENSSL_free(der);
  return sha256Hex(d);
}

}  // namespace

std::string listenAddr(std::string_view host) {
  std::string port = std::to_string(settings().port);
  // An IPv6 address needs brackets to set its colons apart from the port: "::1" gives
  // "[::1]:<port>". An empty host gives ":<port>".
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + port;
  return std::string(host) + ":" + port;
}

std::pair<std::string, std::string> tlsPaths() {
  return {joinPath(settings().dataDir, "tls-cert.pem"), joinPath(settings().dataDir, "tls-key.pem")};
}

std::string tlsGenerate(const std::string& certPath, const std::string& keyPath) {
  // Validity starts a day in the past, so a client whose clock runs somewhat behind does not
  // reject a new certificate.
  int64_t t = now();
  SelfCert made = makeSelfCert({.subject = {{"O", "Tarnhold"}, {"CN", "Tarnhold " + serverID()}},
                                .serialBits = 120,
                                .notBefore = t - 24 * 3600,
                                .notAfter = addYears(t, 30),
                                .altNames = "DNS:localhost,DNS:tarnhold.local,IP:127.0.0.1"});
  if (!made.err.empty()) return made.err;
  const std::string& keyPem = made.keyPem;
  const std::string& certPem = made.certPem;
  mkdirAll(dirOf(certPath), 0755);
  try {
    // The private key is readable by its owner only; the certificate is public.
    writeFileSync(keyPath, keyPem, 0600);
    writeFileSync(certPath, certPem, 0644);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// On failure, replaceable tells whether new files may be written: yes for a missing file or a pair
// that makes no TLS configuration, no for a file that exists but could not be read, since that may
// hold a good key.
TlsLoad tlsLoad(const std::string& certPath, const std::string& keyPath) {
  TlsLoad out;
  ReadResult cert = readFile(certPath), key = readFile(keyPath);
  for (auto* r : {&cert, &key}) {
    if (r->ok()) continue;
    const std::string& p = r == &cert ? certPath : keyPath;
    out.err = "open " + p + ": " + errnoText(r->err);
    out.replaceable = r->missing();
    return out;
  }
  std::string err;
  out.info.config = http::makeTlsConfig(cert.data, key.data, &err);
  if (!out.info.config) {
    out.err = err;
    out.replaceable = true;
    return out;
  }
  out.info.fingerprint = derFingerprint(cert.data);
  return out;
}

// Runs once per process and keeps its result, a failure included: the files are not tried again
// until a restart.
const TlsInfo& tlsSetup() {
  static const TlsInfo info = [] {
    auto [certPath, keyPath] = tlsPaths();
    TlsLoad l = tlsLoad(certPath, keyPath);
    if (l.info.config) return l.info;
    std::string err = l.err;
    if (l.replaceable) {
      err = tlsGenerate(certPath, keyPath);
      if (err.empty()) {
        // Loaded back from disk, so the configuration and fingerprint come from the files the next
        // start will read.
        l = tlsLoad(certPath, keyPath);
        if (l.info.config) return l.info;
        err = l.err;
      }
    }
    logf("無法準備加密連線用的憑證：%v（App 會改用一般連線）", err);
    return TlsInfo{};
  }();
  return info;
}

std::string startListeners() {
  bool all = settings().listenMode == "all";
  std::shared_ptr<http::Listener> main;
  try {
    main = http::Listener::open(listenAddr(all ? "" : "127.0.0.1"));
  } catch (const std::exception& e) {
    return e.what();
  }
  logf("監聽 %s", main->addr());
  serveOn(main);
  // Listening on every address already covers the home network, so no separate listeners are
  // needed.
  if (all) return "";
  try {
    // IPv6 loopback is optional: on a machine without it the start still succeeds.
    serveOn(http::Listener::open(listenAddr("::1")));
  } catch (const std::exception&) {
  }
  // The first pass runs at once, so home-network listeners need not wait for the first interval.
  syncLanListeners();
  goTask("lan-listeners", [] {
    while (true) {
      sleepFor(scaled(std::chrono::seconds(30)));
      watchdog("檢查家中網路", std::chrono::seconds(45), syncLanListeners);
    }
  });
  return "";
}

// Works out the wanted addresses first, then closes what is no longer wanted and opens what is
// new. Listeners in both sets stay untouched, so repeated calls are harmless.
void syncLanListeners() {
  if (settings().listenMode == "all") return;
  // Out of descriptors the address lookups fail as if the machine had left home: keep the
  // listeners as they are until descriptors are free again.
  int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return;
  ::close(probe);
  std::set<std::string> want;
  // With LanDirect off or away from home the wanted set stays empty, which closes every
  // home-network listener below. This part runs before lanMu is taken, as the lock order requires.
  if (LoadState()->LanDirect) {
    bool home = atHomeNet();
    noteHome(home);
    if (home) {
      LanNets nets = lanNets();
      for (const LanNet& n : *nets) {
        std::string ip = ipText(n.ip);
        // Public addresses are never bound here, and loopback already has its listener from
        // startListeners.
        if (isPrivate(ip) && !isLoopback(ip)) want.insert(ip);
      }
    }
  }
  std::lock_guard<std::mutex> lock(lanMu);
  for (auto it = lanListeners.begin(); it != lanListeners.end();) {
    if (want.count(it->first)) {
      ++it;
      continue;
    }
    it->second->close();
    logf("停止監聽 %s", it->first);
    // erase returns the next entry, so the loop goes on without using the removed iterator.
    it = lanListeners.erase(it);
  }
  for (const std::string& ip : want) {
    if (lanListeners.count(ip)) continue;
    try {
      // When the open fails nothing has been stored for this address, so the next pass tries it
      // again.
      auto l = http::Listener::open(listenAddr(ip));
      lanListeners[ip] = l;
      logf("家中網路直連：監聽 %s", l->addr());
      serveOn(l);
    } catch (const std::exception& e) {
      logf("無法監聽 %s：%v", ip, e.what());
    }
  }
}

}  // namespace th
