/*
 * Produces the first packet of a QUIC client handshake with ngtcp2 and GnuTLS, and measures the
 * running process through /proc. Each packet comes from a complete client connection that is
 * built, asked for one datagram and freed again; sending it is left to the caller. The measuring
 * functions read status fields and count how often the other threads wake, with the calling thread
 * left out so that measuring does not disturb the result.
 */
#include "support/quicflood.h"

#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <dirent.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "base/clock.h"

namespace th::test {

std::string clientInitial(uint16_t port) {
  // Owns both handles, so a throw at any later step still frees what exists. The connection goes
  // before the TLS session it refers to.
  struct Client {
    ngtcp2_conn* nc = nullptr;
    gnutls_session_t tls = nullptr;
    ngtcp2_crypto_conn_ref ref{};
    ~Client() {
      if (nc) ngtcp2_conn_del(nc);
      if (tls) gnutls_deinit(tls);
    }
  } c;
  // The crypto helpers find the connection through this reference, which both libraries hold by
  // address, so c must not move.
  c.ref.get_conn = [](ngtcp2_crypto_conn_ref* r) { return static_cast<Client*>(r->user_data)->nc; };
  c.ref.user_data = &c;
  auto rnd = [](uint8_t* p, size_t n) { (void)!getrandom(p, n, 0); };
  ngtcp2_cid dcid{}, scid{};
  // QUIC asks for at least 8 bytes in a client's first destination ID. Random IDs make each call
  // look like a new connection.
  dcid.datalen = 8;
  scid.datalen = 8;
  rnd(dcid.data, 8);
  rnd(scid.data, 8);
  // No socket is opened here; the addresses only describe the path to ngtcp2.
  sockaddr_in local{}, remote{};
  local.sin_family = remote.sin_family = AF_INET;
  local.sin_addr.s_addr = remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  remote.sin_port = htons(port);
  ngtcp2_path path{};
  path.local.addr = reinterpret_cast<sockaddr*>(&local);
  path.local.addrlen = sizeof(local);
  path.remote.addr = reinterpret_cast<sockaddr*>(&remote);
  path.remote.addrlen = sizeof(remote);
  ngtcp2_callbacks cb{};
  cb.client_initial = ngtcp2_crypto_client_initial_cb;
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = [](uint8_t* d, size_t n, const ngtcp2_rand_ctx*) { (void)!getrandom(d, n, 0); };
  cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len, void*) {
    cid->datalen = len;
    (void)!getrandom(cid->data, len, 0);
    (void)!getrandom(token, NGTCP2_STATELESS_RESET_TOKENLEN, 0);
    return 0;
  };
  ngtcp2_settings s;
  ngtcp2_settings_default(&s);
  // The later write reads the same clock, because ngtcp2 expects timestamps that do not run
  // backwards.
  s.initial_ts = uint64_t(clock().nowNanos());
  ngtcp2_transport_params p;
  ngtcp2_transport_params_default(&p);
  p.initial_max_streams_bidi = 1;
  p.initial_max_data = 1 << 20;
  if (ngtcp2_conn_client_new(&c.nc, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &s, &p, nullptr, &c.ref) != 0)
    throw std::runtime_error("client_new");
  gnutls_init(&c.tls, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA);
  ngtcp2_crypto_gnutls_configure_client_session(c.tls);
  // QUIC works only with TLS 1.3 and forbids its middlebox compatibility mode, so both are settled
  // here.
  gnutls_priority_set_direct(c.tls, "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE", nullptr);
  gnutls_session_set_ptr(c.tls, &c.ref);
  // Allocated on the first call and shared by all later sessions. It holds no certificates, and
  // the first packet needs none.
  static gnutls_certificate_credentials_t cred = [] {
    gnutls_certificate_credentials_t x;
    gnutls_certificate_allocate_credentials(&x);
    return x;
  }();
  gnutls_credentials_set(c.tls, GNUTLS_CRD_CERTIFICATE, cred);
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>("libp2p")), 6};
  gnutls_alpn_set_protocols(c.tls, &alpn, 1, GNUTLS_ALPN_MANDATORY);
  // This has to come before the write, which starts the TLS handshake through this handle.
  ngtcp2_conn_set_tls_native_handle(c.nc, c.tls);
  uint8_t buf[1500];
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi;
  auto n = ngtcp2_conn_write_pkt(c.nc, &ps.path, &pi, buf, sizeof(buf), uint64_t(clock().nowNanos()));
  // A result of 0 means nothing was written, which is as much a failure here as a negative error
  // code.
  if (n <= 0) throw std::runtime_error("write_pkt");
  return std::string(reinterpret_cast<char*>(buf), size_t(n));
}

// The address is in host byte order: 0x7f000002 binds to 127.0.0.2. The kernel picks the port, and
// -1 reports failure.
int udpSocketAt(uint32_t ip) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(ip);
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The key must include the colon, as in "VmRSS:", because stol parses whatever follows it. A key
// that is not found gives 0.
long selfStatus(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line, k = key;
  while (std::getline(in, line))
    if (line.rfind(k, 0) == 0) return std::stol(line.substr(k.size()));
  return 0;
}

uint64_t selfWakeups() {
  uint64_t total = 0;
  long me = syscall(SYS_gettid);
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      // Skips "." and ".." and the calling thread. A thread that ends before its file is opened
      // simply adds nothing.
      if (e->d_name[0] == '.' || std::atol(e->d_name) == me) continue;
      std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/status");
      const std::string k = "voluntary_ctxt_switches:";
      for (std::string line; std::getline(in, line);)
        if (line.rfind(k, 0) == 0) total += std::stoull(line.substr(k.size()));
    }
    closedir(d);
  }
  return total;
}

// Returns the first rate at or below the limit, else the last one measured. With a limit of 5 and
// rates of 40, 12 and 3, the third window ends the loop and 3 is returned.
double restingWakeupRate(double limit, int windows, std::chrono::milliseconds window) {
  double rate = 0;
  for (int i = 0; i < windows; i++) {
    uint64_t w0 = selfWakeups();
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(window);
    // Divides by the time that really passed, since a sleep can overrun: 30 wakeups in 2 seconds
    // give 15.
    rate = double(selfWakeups() - w0) / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (rate <= limit) break;
  }
  return rate;
}

}  // namespace th::test
