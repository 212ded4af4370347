/*
 * Plays the router side of UPnP and NAT-PMP, with one thread for each socket that was opened. The
 * SSDP answer gives the URL of the description, the description gives the control path, and
 * control requests end in add() or remove(), as NAT-PMP requests do. Those two keep the list of
 * mappings under mu_ and the router's nft rules. The threads share a stop pipe, which the
 * destructor writes to before it joins them and closes the descriptors.
 */
#include "support/fakegw.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "base/text.h"

namespace th::test {
namespace {

// Finds the first plain `<name>` and returns the text up to its closing tag, or "" when either is
// absent. An opening tag with attributes or a prefix does not match. The 2 added to the name's
// length skips the angle brackets: 17 characters for NewExternalPort.
std::string tag(const std::string& body, const std::string& name) {
  size_t a = body.find("<" + name + ">");
  if (a == std::string::npos) return "";
  a += name.size() + 2;
  size_t b = body.find("</" + name + ">", a);
  return b == std::string::npos ? "" : body.substr(a, b - a);
}

std::string soap(const std::string& inner) {
  return "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>" +
         inner + "</s:Body></s:Envelope>\r\n";
}

const char* kDescription =
    "<?xml version=\"1.0\"?>\r\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\"><specVersion><major>1</major>"
    "<minor>0</minor></specVersion><device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1"
    "</deviceType><friendlyName>test router</friendlyName><deviceList><device><deviceType>"
    "urn:schemas-upnp-org:device:WANDevice:1</deviceType><serviceList><service><serviceType>"
    "urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType><serviceId>"
    "urn:upnp-org:serviceId:WANCommonIFC1</serviceId><controlURL>/ctl/CmnIfCfg</controlURL><eventSubURL>"
    "/evt/CmnIfCfg</eventSubURL><SCPDURL>/WANCfg.xml</SCPDURL></service></serviceList><deviceList><device>"
    "<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType><serviceList><service>"
    "<serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType><serviceId>"
    "urn:upnp-org:serviceId:WANIPConn1</serviceId><controlURL>/ctl/IPConn</controlURL><eventSubURL>/evt/IPConn"
    "</eventSubURL><SCPDURL>/WANIPCn.xml</SCPDURL></service></serviceList></device></deviceList></device>"
    "</deviceList></device></root>\r\n";

// The length is taken from the body, so even the broken description arrives as a complete HTTP
// reply. "Connection: close" matches httpLoop(), which serves one request per connection.
std::string reply(int status, const std::string& body) {
  return sprintf("HTTP/1.1 %d %s\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nContent-Length: %d\r\nConnection: close\r\n\r\n",
                 status, status == 200 ? "OK" : "Internal Server Error", int(body.size())) +
         body;
}

// Waits without a time limit for input on fd. The stop pipe wins when both are ready, and its byte
// is not read here, so a single byte ends all the loops.
bool readable(int fd, int stop) {
  pollfd p[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
  for (;;) {
    int r = ::poll(p, 2, -1);
    // A signal must not look like a failure, since a false result ends the caller's thread for
    // good.
    if (r < 0 && errno == EINTR) continue;
    return r > 0 && !(p[1].revents & POLLIN) && (p[0].revents & POLLIN);
  }
}

}  // namespace

FakeGateway::FakeGateway(const NatTopology& topo, NatTopology::Site site, Options opts)
    : topo_(topo), site_(site), opts_(std::move(opts)) {
  lan_ = site == NatTopology::Home ? "10.1.0.1" : "10.2.0.1";
  if (opts_.externalIP.empty()) opts_.externalIP = NatTopology::routerWan(site);
  // The pipe has to exist before the threads start, as each of them polls its read end.
  if (pipe(stop_) != 0) throw std::runtime_error("fakegw: pipe");
  // The sockets are opened inside this call, while the threads that serve them start after it and
  // only use the descriptors.
  topo.in(site, NatTopology::Router, [&] {
    int one = 1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (opts_.upnp) {
      ssdp_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      setsockopt(ssdp_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
      a.sin_port = htons(1900);
      // Searches are sent to the multicast group. On Linux a socket bound to the LAN address alone
      // would not receive them, so this one takes any destination address.
      a.sin_addr.s_addr = htonl(INADDR_ANY);
      if (bind(ssdp_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) throw std::runtime_error("fakegw: ssdp bind");
      ip_mreq m{};
      inet_pton(AF_INET, "239.255.255.250", &m.imr_multiaddr);
      // Joins the group on the interface that has the LAN address instead of leaving the choice to
      // the routing table.
      inet_pton(AF_INET, lan_.c_str(), &m.imr_interface);
      if (setsockopt(ssdp_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof(m)) != 0)
        throw std::runtime_error("fakegw: multicast membership");
      http_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      setsockopt(http_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
      // Port 0 lets the kernel choose a free port. getsockname() reads it back below, and the SSDP
      // answer passes it on to clients.
      a.sin_port = 0;
      inet_pton(AF_INET, lan_.c_str(), &a.sin_addr);
      if (bind(http_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(http_, 16) != 0)
        throw std::runtime_error("fakegw: http listen");
      socklen_t l = sizeof(a);
      getsockname(http_, reinterpret_cast<sockaddr*>(&a), &l);
      httpPort_ = ntohs(a.sin_port);
    }
    if (opts_.natpmp) {
      pmp_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      // The same address structure serves again: the family is still set, and port and address are
      // both overwritten.
      a.sin_port = htons(5351);
      inet_pton(AF_INET, lan_.c_str(), &a.sin_addr);
      if (bind(pmp_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) throw std::runtime_error("fakegw: nat-pmp bind");
    }
  });
  // Mapped ports get through the router's wan filter (it lets port forwards pass).
  topo.sh(site, NatTopology::Router,
          "nft add table ip fakegw && nft add chain ip fakegw pre { type nat hook prerouting priority -100 \\; }");
  // Threads start last, once the sockets, the HTTP port and the nft chain are there. A disabled
  // protocol left its descriptor at -1 and gets no thread. The port, LAN address and options do
  // not change from here on, so the loops read them without the lock.
  if (ssdp_ >= 0) threads_.emplace_back([this] { ssdpLoop(); });
  if (http_ >= 0) threads_.emplace_back([this] { httpLoop(); });
  if (pmp_ >= 0) threads_.emplace_back([this] { pmpLoop(); });
}

FakeGateway::~FakeGateway() {
  done_ = true;
  (void)!write(stop_[1], "x", 1);
  // Joining comes before closing, because a loop may still be using its descriptor and a closed
  // number could be given to another file.
  for (auto& t : threads_) t.join();
  for (int fd : {ssdp_, http_, pmp_, stop_[0], stop_[1]})
    if (fd >= 0) close(fd);
}

// Returns a copy made under the lock, so the caller can walk it while the threads change the list.
std::vector<FakeGateway::Mapping> FakeGateway::mappings() {
  std::lock_guard l(mu_);
  return maps_;
}

void FakeGateway::add(Mapping m) {
  // Counts calls, not entries: renewing a known external port raises adds() while the list keeps
  // one entry for that port.
  adds_++;
  {
    std::lock_guard l(mu_);
    for (auto& x : maps_)
      if (x.external == m.external) {
        x = m;
        return;
      }
    maps_.push_back(m);
  }
  // Runs after the lock is released, so mappings() does not wait for the command. External port
  // 7000 with internal port 4001 gives "udp dport 7000 dnat to" the client at 4001.
  topo_.sh(site_, NatTopology::Router,
           sprintf("nft add rule ip fakegw pre iifname wan udp dport %d dnat to %s:%d", m.external,
                   m.client.c_str(), m.internal));
}

void FakeGateway::remove(uint16_t external) {
  // Counted even when no mapping has this port.
  deletes_++;
  {
    std::lock_guard l(mu_);
    std::erase_if(maps_, [&](const Mapping& m) { return m.external == external; });
  }
  // nft deletes a single rule by its handle, which is not kept here, so the chain is emptied and
  // the remaining mappings are written again.
  topo_.sh(site_, NatTopology::Router, "nft flush chain ip fakegw pre");
  // mappings() locks mu_ itself and the mutex is not recursive, so this call must stay outside the
  // block above.
  std::vector<Mapping> rest = mappings();
  for (auto& m : rest)
    topo_.sh(site_, NatTopology::Router,
             sprintf("nft add rule ip fakegw pre iifname wan udp dport %d dnat to %s:%d", m.external, m.client.c_str(),
                     m.internal));
}

void FakeGateway::ssdpLoop() {
  while (readable(ssdp_, stop_[0])) {
    char buf[2048];
    sockaddr_in from{};
    socklen_t fl = sizeof(from);
    ssize_t n = recvfrom(ssdp_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n <= 0) continue;
    std::string req(buf, size_t(n));
    // Other SSDP traffic to the group, such as NOTIFY announcements, gets no answer.
    if (req.rfind("M-SEARCH", 0) != 0) continue;
    // The answer names the gateway device type whatever target the search asked for.
    std::string st = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
    std::string ans = "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: " + st +
                      "\r\nUSN: uuid:fakegw::" + st + "\r\nEXT:\r\nSERVER: test/1.0 UPnP/1.1 fakegw/1.0\r\nLOCATION: " +
                      sprintf("http://%s:%d/rootDesc.xml", lan_.c_str(), httpPort_) + "\r\n\r\n";
    // Goes straight to the address and port the search came from, not to the group.
    sendto(ssdp_, ans.data(), ans.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
  }
}

void FakeGateway::httpLoop() {
  while (readable(http_, stop_[0])) {
    int c = accept4(http_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::string in;
    char buf[4096];
    for (;;) {
      pollfd p{c, POLLIN, 0};
      // Five seconds of silence end the reading, and whatever has arrived is handled. Without a
      // limit a silent client would hold up this thread and the destructor's join.
      if (poll(&p, 1, 5000) <= 0) break;
      ssize_t n = recv(c, buf, sizeof(buf), 0);
      if (n <= 0) break;
      in.append(buf, size_t(n));
      size_t end = in.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      size_t len = 0;
      // The header name is matched in exactly this spelling, and only before the blank line, so
      // the same words in a body do not count. The 16 below is the length of the searched text.
      size_t cl = in.find("Content-Length: ");
      if (cl != std::string::npos && cl < end) len = std::stoul(in.substr(cl + 16));
      // With the blank line found at 200 and a length of 300, the request is complete at 200 + 4 +
      // 300 = 504 bytes.
      if (in.size() >= end + 4 + len) break;
    }
    std::string out = handleHttp(in);
    size_t sent = 0;
    // send() may take only part of the data, which matters for the oversized description.
    // MSG_NOSIGNAL turns a client that hung up into an error instead of a SIGPIPE.
    while (sent < out.size()) {
      ssize_t n = send(c, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += size_t(n);
    }
    close(c);
  }
}

std::string FakeGateway::handleHttp(const std::string& req) {
  if (req.rfind("GET /rootDesc.xml", 0) == 0) {
    descReads_++;
    if (opts_.description == Oversized) {
      std::string big = kDescription;
      // The 204800 spaces follow the closing root tag, so the document stays well-formed XML and
      // only its size is unusual.
      big.append(200 * 1024, ' ');
      return reply(200, big);
    }
    if (opts_.description == Broken) return reply(200, "<root><device><serviceList><service><serviceType>urn:x");
    return reply(200, kDescription);
  }
  if (req.rfind("POST /ctl/IPConn", 0) != 0) return reply(404, "");
  size_t body = req.find("\r\n\r\n");
  std::string b = body == std::string::npos ? "" : req.substr(body + 4);
  const char* u = " xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\"";
  // The action is recognised by "#" and its name anywhere in the request, in the SOAPAction header
  // or elsewhere.
  if (req.find("#GetExternalIPAddress") != std::string::npos)
    return reply(200, soap(th::sprintf("<u:GetExternalIPAddressResponse%s><NewExternalIPAddress>%s</NewExternalIPAddress>"
                                   "</u:GetExternalIPAddressResponse>",
                                   u, opts_.externalIP)));
  if (req.find("#AddPortMapping") != std::string::npos) {
    Mapping m;
    // The leading "0" makes an absent or empty element read as 0, where std::stoi would throw on
    // "". Real values are unchanged: "07000" is read as decimal 7000.
    m.external = uint16_t(std::stoi("0" + tag(b, "NewExternalPort")));
    m.internal = uint16_t(std::stoi("0" + tag(b, "NewInternalPort")));
    m.client = tag(b, "NewInternalClient");
    m.lease = uint32_t(std::stoul("0" + tag(b, "NewLeaseDuration")));
    m.via = "upnp";
    add(m);
    return reply(200, soap(th::sprintf("<u:AddPortMappingResponse%s/>", u)));
  }
  if (req.find("#DeletePortMapping") != std::string::npos) {
    // Deleting a port that was never mapped is answered with success too.
    remove(uint16_t(std::stoi("0" + tag(b, "NewExternalPort"))));
    return reply(200, soap(th::sprintf("<u:DeletePortMappingResponse%s/>", u)));
  }
  // Any other action on the control path gets a SOAP fault with UPnP error 401, invalid action.
  return reply(500, soap("<s:Fault><detail><UPnPError><errorCode>401</errorCode></UPnPError></detail></s:Fault>"));
}

void FakeGateway::pmpLoop() {
  while (readable(pmp_, stop_[0])) {
    uint8_t buf[64];
    sockaddr_in from{};
    socklen_t fl = sizeof(from);
    ssize_t n = recvfrom(pmp_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &fl);
    // A request needs at least the version byte, which is 0 for NAT-PMP, and the opcode. Anything
    // else is dropped without an answer.
    if (n < 2 || buf[0] != 0) continue;
    // Bytes 2 and 3 hold the result code and stay zero, which means success.
    uint8_t out[16] = {0};
    // A response carries the request's opcode plus 128, so a mapping request 1 is answered with
    // 129.
    out[1] = uint8_t(128 + buf[1]);
    // The gateway's uptime is a constant 1000 seconds, so clients see no progress in it between
    // replies.
    uint32_t epoch = htonl(1000);
    std::memcpy(out + 4, &epoch, 4);
    size_t len = 0;
    if (buf[1] == 0) {
      in_addr a{};
      // inet_pton() already gives network byte order, so the address is copied into the reply as
      // it is.
      inet_pton(AF_INET, opts_.externalIP.c_str(), &a);
      std::memcpy(out + 8, &a, 4);
      len = 12;
    } else if (buf[1] == 1 && n >= 12) {
      uint16_t internal, external;
      uint32_t life;
      std::memcpy(&internal, buf + 4, 2);
      std::memcpy(&external, buf + 6, 2);
      std::memcpy(&life, buf + 8, 4);
      Mapping m;
      m.internal = ntohs(internal);
      // A suggested external port of 0 leaves the choice to the gateway, which takes the internal
      // port: internal 4001 with external 0 becomes 4001.
      m.external = ntohs(external) ? ntohs(external) : m.internal;
      m.lease = ntohl(life);
      char ip[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &from.sin_addr, ip, sizeof(ip));
      // The request has no client field, so the mapping goes to the host that sent it.
      m.client = ip;
      m.via = "natpmp";
      // A lifetime of 0 is NAT-PMP's way to delete a mapping.
      if (m.lease == 0)
        remove(m.external);
      else
        add(m);
      uint16_t ext = htons(m.external);
      // Internal port and lifetime were never converted in place, so they return in network order
      // as received. Only the external port, which may have been chosen here, needs htons().
      std::memcpy(out + 8, &internal, 2);
      std::memcpy(out + 10, &ext, 2);
      std::memcpy(out + 12, &life, 4);
      len = 16;
    } else {
      // Other opcodes, TCP mapping among them, and mapping requests under 12 bytes stay
      // unanswered.
      continue;
    }
    sendto(pmp_, out, len, 0, reinterpret_cast<sockaddr*>(&from), fl);
  }
}

}  // namespace th::test
