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
#include "host/homenet.h"
#include "host/seams.h"
#include "host/watchdog.h"
#include "household/appapi.h"
#include "server/config.h"
#include "server/frontdoor.h"
#include "server/log.h"
#include "server/state.h"
#include "server/timescale.h"

namespace th {

namespace {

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

struct Pkey {
  EVP_PKEY* p = nullptr;
  ~Pkey() { EVP_PKEY_free(p); }
};
struct Cert {
  X509* x = nullptr;
  ~Cert() { X509_free(x); }
};

std::string opensslErr(const char* what) {
  unsigned long e = ERR_get_error();
  char buf[256] = {};
  if (e) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return std::string(what) + (e ? std::string(": ") + buf : "");
}

bool addExt(X509* x, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(x, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

std::string bioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, size_t(n > 0 ? n : 0));
}

std::string derFingerprint(const std::string& certPem) {
  BIO* b = BIO_new_mem_buf(certPem.data(), int(certPem.size()));
  Cert c;
  c.x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  if (!c.x) return "";
  unsigned char* der = nullptr;
  int len = i2d_X509(c.x, &der);
  if (len <= 0) return "";
  std::string d(reinterpret_cast<char*>(der), size_t(len));
  OPENSSL_free(der);
  return sha256Hex(d);
}

// Unix time plus `years` calendar years.
time_t addYears(time_t t, int years) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  tm.tm_year += years;
  return timegm(&tm);
}

}  // namespace

std::string listenAddr(std::string_view host) {
  std::string port = std::to_string(settings().port);
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + port;
  return std::string(host) + ":" + port;
}

std::pair<std::string, std::string> tlsPaths() {
  return {joinPath(settings().dataDir, "tls-cert.pem"), joinPath(settings().dataDir, "tls-key.pem")};
}

std::string tlsGenerate(const std::string& certPath, const std::string& keyPath) {
  Pkey key;
  key.p = EVP_EC_gen("P-256");
  if (!key.p) return opensslErr("generate key");
  Cert c;
  c.x = X509_new();
  X509_set_version(c.x, 2);
  BIGNUM* bn = BN_new();
  BN_rand(bn, 120, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c.x));
  BN_free(bn);
  X509_NAME* name = X509_get_subject_name(c.x);
  std::string cn = "Tarnhold " + serverID();
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Tarnhold"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(c.x, name);
  time_t t = time_t(now());
  ASN1_TIME_set(X509_getm_notBefore(c.x), t - 24 * 3600);
  ASN1_TIME_set(X509_getm_notAfter(c.x), addYears(t, 30));
  X509_set_pubkey(c.x, key.p);
  if (!addExt(c.x, NID_key_usage, "critical,digitalSignature") || !addExt(c.x, NID_ext_key_usage, "serverAuth") ||
      !addExt(c.x, NID_basic_constraints, "critical,CA:FALSE") ||
      !addExt(c.x, NID_subject_alt_name, "DNS:localhost,DNS:tarnhold.local,IP:127.0.0.1")) {
    return opensslErr("certificate extensions");
  }
  if (X509_sign(c.x, key.p, EVP_sha256()) <= 0) return opensslErr("sign certificate");

  BIO* kb = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey_traditional(kb, key.p, nullptr, nullptr, 0, nullptr, nullptr);
  std::string keyPem = bioText(kb);
  BIO_free(kb);
  BIO* cb = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(cb, c.x);
  std::string certPem = bioText(cb);
  BIO_free(cb);
  if (keyPem.empty() || certPem.empty()) return opensslErr("encode key");
  mkdirAll(dirOf(certPath), 0755);
  try {
    writeFileSync(keyPath, keyPem, 0600);
    writeFileSync(certPath, certPem, 0644);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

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

const TlsInfo& tlsSetup() {
  static const TlsInfo info = [] {
    auto [certPath, keyPath] = tlsPaths();
    TlsLoad l = tlsLoad(certPath, keyPath);
    if (l.info.config) return l.info;
    std::string err = l.err;
    if (l.replaceable) {
      err = tlsGenerate(certPath, keyPath);
      if (err.empty()) {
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
  if (all) return "";
  try {
    serveOn(http::Listener::open(listenAddr("::1")));
  } catch (const std::exception&) {
  }
  syncLanListeners();
  goTask("lan-listeners", [] {
    while (true) {
      sleepFor(scaled(std::chrono::seconds(30)));
      watchdog("檢查家中網路", std::chrono::seconds(45), syncLanListeners);
    }
  });
  return "";
}

void syncLanListeners() {
  if (settings().listenMode == "all") return;
  // Out of descriptors the address lookups fail as if the machine had left home: keep the
  // listeners as they are until descriptors are free again.
  int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return;
  ::close(probe);
  std::set<std::string> want;
  if (LoadState()->LanDirect) {
    bool home = atHomeNet();
    noteHome(home);
    if (home) {
      LanNets nets = lanNets();
      for (const LanNet& n : *nets) {
        std::string ip = ipText(n.ip);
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
    it = lanListeners.erase(it);
  }
  for (const std::string& ip : want) {
    if (lanListeners.count(ip)) continue;
    try {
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
