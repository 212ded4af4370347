// NAT-PMP answers as the port mapping takes them: read by libnatpmp from its socket (a gateway
// on loopback sends the input), then checked by us.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include "base/libp2p/error.h"
#include "base/libp2p/natpmp_reply.h"

using namespace th::libp2p;

namespace {

// A libnatpmp client and a loopback UDP socket acting as its gateway, which receives the client's
// request and sends the input back as the answer.
struct Pair {
  natpmp_t n{};
  int gw = -1;
  Pair() {
    in_addr lo{};
    inet_pton(AF_INET, "127.0.0.1", &lo);
    // The 1 makes libnatpmp use the given gateway address instead of looking up the default route.
    initnatpmp(&n, 1, lo.s_addr);
    gw = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr = lo;
    // Port 0 lets the kernel pick a free port, which getsockname reads back for the connect.
    bind(gw, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t l = sizeof(a);
    getsockname(gw, reinterpret_cast<sockaddr*>(&a), &l);
    connect(n.s, reinterpret_cast<sockaddr*>(&a), sizeof(a));  // our gateway instead of port 5351
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Pair p;
  // An answer's opcode is 128 plus the request's, so 129 answers a UDP mapping (opcode 1).
  int type = size > 1 && data[1] == 129 ? NATPMP_RESPTYPE_UDPPORTMAPPING : NATPMP_RESPTYPE_PUBLICADDRESS;
  if (type == NATPMP_RESPTYPE_PUBLICADDRESS)
    sendpublicaddressrequest(&p.n);
  else
    sendnewportmappingrequest(&p.n, NATPMP_PROTOCOL_UDP, 4001, 4001, 3600);
  char req[64];
  sockaddr_in from{};
  socklen_t fl = sizeof(from);
  if (recvfrom(p.gw, req, sizeof(req), 0, reinterpret_cast<sockaddr*>(&from), &fl) < 0) return 0;
  sendto(p.gw, data, size, 0, reinterpret_cast<sockaddr*>(&from), fl);
  pollfd pf{p.n.s, POLLIN, 0};
  poll(&pf, 1, 100);
  natpmpresp_t r{};
  if (readnatpmpresponseorretry(&p.n, &r) == 0) {
    try {
      checkNatPmpReply(natPmpReply(r), type);
    } catch (const Error&) {
    }
  }
  // The client is kept between inputs, so a request still pending must not carry over.
  p.n.has_pending_request = 0;
  return 0;
}
