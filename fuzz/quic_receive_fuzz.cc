// Random datagrams into a listening endpoint and into one with an open connection, and
// DATAGRAM frames of random lengths and counts sent over that connection to a reader.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <thread>

#include "base/libp2p/tls.h"
#include "base/quic/endpoint.h"

using namespace th;

namespace {

struct World {
  quic::EndpointPtr listener, a, b;
  quic::ConnPtr conn, accepted;
  std::thread reader;
  int fd;
  World() {
    auto key = [] { return libp2p::tlsIdentity(libp2p::PrivateKey::generateEd25519()); };
    listener = quic::Endpoint::listen("127.0.0.1", 0, quic::sharedConfig(), key());
    a = quic::Endpoint::listen("127.0.0.1", 0, quic::sharedConfig(), key());
    b = quic::Endpoint::listen("127.0.0.1", 0, quic::sharedConfig(), key());
    auto ctx = Context::withTimeout(Context::background(), std::chrono::seconds(20));
    std::thread t([&] { accepted = b->accept(ctx); });
    conn = a->dial(ctx, "127.0.0.1", b->port());
    t.join();
    reader = std::thread([c = accepted] {
      try {
        for (;;) c->receiveDatagram(Context::background());
      } catch (const std::exception&) {
      }
    });
    reader.detach();
    fd = socket(AF_INET, SOCK_DGRAM, 0);
  }
  // Three bytes a group: a length (up to 17,000, so some are refused) and a count.
  void datagrams(const uint8_t* d, size_t n) {
    for (size_t i = 0; i + 3 <= n; i += 3) {
      size_t len = ((size_t(d[i]) << 8) | d[i + 1]) % 17000;
      for (int k = 0; k < d[i + 2] % 8 + 1; k++) {
        try {
          conn->sendDatagram(std::string(len, char(d[i + 2])));
        } catch (const std::exception&) {
        }
      }
    }
  }
  void send(uint16_t port, const uint8_t* d, size_t n) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    sendto(fd, d, n, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World w;
  if (size == 0) return 0;
  if (data[0] & 2) {
    w.datagrams(data + 1, size - 1);
    return 0;
  }
  w.send((data[0] & 1) ? w.b->port() : w.listener->port(), data + 1, size - 1);
  return 0;
}
