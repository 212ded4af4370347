#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "support/curl.h"
#include "support/proc.h"
#include "support/timescale.h"

namespace th::test {
namespace {

using SteadyClock = std::chrono::steady_clock;

std::string tlsFingerprint(const ServerProc& s) {
  Client c(s.tlsBase());
  c.wantCert = true;
  Response r = c.get("/health");
  EXPECT_EQ(r.status, 200) << r.error;
  return certFingerprint(r.certPem);
}

int modeOf(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return int(st.st_mode & 0777);
}

TEST(Listen, PlainAndTlsShareThePortAndAlpnSettlesOnHttp11) {
  ServerProc s;
  Client plain(s.base());
  EXPECT_EQ(plain.get("/health").status, 200);
  for (bool h2 : {true, false}) {
    Client tls(s.tlsBase());
    tls.offerH2 = h2;
    Response r = tls.get("/health");
    EXPECT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.httpVersion, 11);
    EXPECT_EQ(r.body, plain.get("/health").body);
  }
  Client v6("https://[::1]:" + std::to_string(s.port()));
  EXPECT_EQ(v6.get("/health").status, 200);
  EXPECT_TRUE(s.waitFor("監聽 127.0.0.1:" + std::to_string(s.port()), 20000)) << s.output();
}

TEST(Listen, CertificateFilesAndFingerprintLifecycle) {
  ServerProc s;
  std::string key = readFile(s.dataFile("tls-key.pem"));
  EXPECT_EQ(key.rfind("-----BEGIN EC PRIVATE KEY-----\n", 0), 0u) << key;
  EXPECT_EQ(modeOf(s.dataFile("tls-key.pem")), 0600);
  EXPECT_EQ(modeOf(s.dataFile("tls-cert.pem")), 0644);
  std::string certPem = readFile(s.dataFile("tls-cert.pem"));
  std::string fp = tlsFingerprint(s);
  EXPECT_EQ(fp.size(), 64u);
  EXPECT_EQ(fp, certFingerprint(certPem));

  // The certificate of the table.
  BIO* b = BIO_new_mem_buf(certPem.data(), int(certPem.size()));
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  ASSERT_TRUE(x);
  char cn[256] = {}, org[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, cn, sizeof cn);
  X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_organizationName, org, sizeof org);
  EXPECT_EQ(std::string(cn).rfind("Tarnhold ", 0), 0u) << cn;
  EXPECT_GT(std::string(cn).size(), 9u);
  EXPECT_EQ(std::string(org), "Tarnhold");
  EXPECT_EQ(X509_check_host(x, "tarnhold.local", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_host(x, "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(x, "127.0.0.1", 0), 1);
  EXPECT_EQ(X509_check_ca(x), 0);
  EXPECT_NE(X509_get_extended_key_usage(x) & XKU_SSL_SERVER, 0u);
  int days = 0, secs = 0;
  ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x), X509_get0_notAfter(x));
  EXPECT_GE(days, 30 * 365 + 7);
  EXPECT_LE(days, 30 * 366 + 1);
  EVP_PKEY* pk = X509_get0_pubkey(x);
  char group[64] = {};
  size_t glen = 0;
  EVP_PKEY_get_utf8_string_param(pk, "group", group, sizeof group, &glen);
  EXPECT_EQ(std::string(group), "prime256v1");
  X509_free(x);

  s.stop();
  s.start();
  EXPECT_EQ(tlsFingerprint(s), fp) << "a restart keeps the pair";

  s.stop();
  ASSERT_EQ(std::remove(s.dataFile("tls-key.pem").c_str()), 0);
  s.start();
  std::string fresh = tlsFingerprint(s);
  EXPECT_EQ(fresh.size(), 64u);
  EXPECT_NE(fresh, fp) << "a deleted key makes a new pair";
}

TEST(Listen, UnreadableKeyIsNotReplaced) {
  ServerProc s;
  std::string fp = tlsFingerprint(s);
  s.stop();
  std::string key = s.dataFile("tls-key.pem"), aside = s.dataFile("key.aside");
  ASSERT_EQ(std::rename(key.c_str(), aside.c_str()), 0);
  ASSERT_EQ(::mkdir(key.c_str(), 0700), 0);  // exists, but reading it fails (EISDIR)
  std::string certBefore = readFile(s.dataFile("tls-cert.pem"));
  s.start();
  EXPECT_TRUE(s.waitFor("無法準備加密連線用的憑證：", 20000)) << s.output();
  EXPECT_EQ(readFile(s.dataFile("tls-cert.pem")), certBefore);
  EXPECT_EQ(httpGet(s.base() + "/health").status, 200) << "plain HTTP goes on";
  s.stop();
  ASSERT_EQ(::rmdir(key.c_str()), 0);
  ASSERT_EQ(std::rename(aside.c_str(), key.c_str()), 0);
  s.start();
  EXPECT_EQ(tlsFingerprint(s), fp) << "pinned apps keep working once the file reads again";
}

TEST(Listen, SilentClientIsDroppedAfterTenSeconds) {
  ServerProc s;
  RawConn silent("127.0.0.1", s.port());
  ASSERT_TRUE(silent.connected());
  auto t0 = SteadyClock::now();
  // Other clients are served meanwhile, plain and TLS.
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(httpGet(s.base() + "/health", 20000).status, 200);
    Client t(s.tlsBase());
    EXPECT_EQ(t.get("/health").status, 200);
  }
  EXPECT_LT(SteadyClock::now() - t0, std::chrono::seconds(9)) << "served before the silent client is dropped";
  EXPECT_TRUE(silent.waitClosed(30000));
  auto took = SteadyClock::now() - t0;
  EXPECT_GE(took, std::chrono::milliseconds(9500));
  EXPECT_LE(took, std::chrono::seconds(25));
}

TEST(Listen, ListenModes) {
  {
    ServerProc foo(ServerProc::Options{.args = {"serve", "-listen", "foo"}});
    EXPECT_TRUE(foo.waitFor("監聽 127.0.0.1:" + std::to_string(foo.port()), 20000)) << foo.output();
    EXPECT_EQ(httpGet("http://[::1]:" + std::to_string(foo.port()) + "/health").status, 200);
  }
  ServerProc all(ServerProc::Options{.args = {"serve", "-listen", "all"}});
  EXPECT_TRUE(all.waitFor("監聽 [::]:" + std::to_string(all.port()), 20000)) << all.output();
  EXPECT_EQ(httpGet("http://[::1]:" + std::to_string(all.port()) + "/health").status, 200);
}

// Runs a command inside this test's own network namespace (see scripts/netns-run).
int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

TEST(Listen, LanListenersFollowTheAddressesOfThisMachine) {
  if (std::getenv("TH_IN_NETNS") == nullptr) GTEST_SKIP() << "needs the test network namespace";
  ASSERT_EQ(sh("ip link add thlan0 type veth peer name thlan1"), 0);
  struct Cleanup {
    ~Cleanup() { sh("ip link del thlan0"); }
  } cleanup;
  ASSERT_EQ(sh("ip link set thlan0 up && ip link set thlan1 up"), 0);

  TempDir data;
  std::filesystem::create_directories(data.path());
  {
    FILE* f = std::fopen(data.file("state.json").c_str(), "w");
    // Every network counts as home: this namespace has no router to recognise.
    std::fputs("{\"lanDirect\": true, \"homeAny\": true}\n", f);
    std::fclose(f);
  }
  // The 30 s refresh and network list at a tenth: 3 s.
  ServerProc s(ServerProc::Options{.env = timeScaled(0.1), .dataDir = data.path()});
  std::string addr = "192.168.77.2:" + std::to_string(s.port());
  EXPECT_EQ(s.output().find("家中網路直連"), std::string::npos);

  ASSERT_EQ(sh("ip addr add 192.168.77.2/24 dev thlan0"), 0);
  auto t0 = SteadyClock::now();
  ASSERT_TRUE(s.waitFor("家中網路直連：監聽 " + addr, 35000)) << s.output();
  EXPECT_LE(SteadyClock::now() - t0, std::chrono::seconds(13));
  EXPECT_EQ(httpGet("http://" + addr + "/health", 20000).status, 200);

  ASSERT_EQ(sh("ip addr del 192.168.77.2/24 dev thlan0"), 0);
  // The machine's network list is kept for up to 3 s, then the next pass closes the listener.
  t0 = SteadyClock::now();
  ASSERT_TRUE(s.waitFor("停止監聽 192.168.77.2", 65000)) << s.output();
  EXPECT_LE(SteadyClock::now() - t0, std::chrono::seconds(16));
  EXPECT_EQ(httpGet(s.base() + "/health").status, 200);
}

}  // namespace
}  // namespace th::test
