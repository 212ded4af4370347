/*
 * Finds the local gateway through UPnP or NAT-PMP, has it forward a UDP port to this host and
 * publishes the resulting public address while the mapping lasts. Two gateway classes put the
 * protocols behind one interface: SOAP over a small HTTP client, and libnatpmp. NatManager runs
 * one background task that discovers a gateway, maps the port, renews at half the lifetime and
 * asks for the mapping's removal at the end. The task shares its state with callers under a mutex,
 * and close cancels the context its waits depend on.
 */
#include "base/libp2p/natmap.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <miniupnpc/miniupnpc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/libp2p/error.h"
#include "base/libp2p/natpmp_reply.h"
#include "base/libp2p/publicaddr.h"
#include "base/text.h"

namespace th::libp2p {
namespace {

// Milliseconds left before the context's deadline (at least 1, at most `cap`).
int msLeft(const Ctx& ctx, int cap = 60000) {
  if (!ctx->deadline()) return cap;
  int64_t left = (ctx->deadline() - clock().nowNanos()) / 1000000;
  // The result is at least 1, as a negative timeout would make poll wait without end. With 2.5 ms
  // left it is 2, with the deadline gone it is 1, so callers must test done() themselves.
  return int(std::clamp<int64_t>(left, 1, cap));
}

struct Url {
  std::string host, path;
  uint16_t port = 80;
};

// "http://<IPv4>[:port]/path": gateways name themselves by address.
std::optional<Url> parseUrl(const std::string& u) {
  const std::string scheme = "http://";
  if (u.compare(0, scheme.size(), scheme) != 0) return std::nullopt;
  std::string rest = u.substr(scheme.size());
  size_t slash = rest.find('/');
  std::string hostport = rest.substr(0, slash);
  Url out;
  out.path = slash == std::string::npos ? "/" : rest.substr(slash);
  size_t colon = hostport.find(':');
  out.host = hostport.substr(0, colon);
  if (colon != std::string::npos) {
    std::string digits = hostport.substr(colon + 1);
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
    int p = std::stoi(digits);
    if (p <= 0 || p > 65535) return std::nullopt;
    out.port = uint16_t(p);
  }
  in_addr a{};
  // Host names are refused here, so httpRequest can fill in the address without a lookup.
  if (inet_pton(AF_INET, out.host.c_str(), &a) != 1) return std::nullopt;
  return out;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Waits until fd is ready, in slices of at most 200 ms so that a cancelled context is noticed
// soon. True also comes for an error or a hangup on fd, which the caller's next socket call then
// reports. False means that the context ended or poll itself failed.
bool waitFor(int fd, short events, const Ctx& ctx) {
  pollfd p{fd, events, 0};
  for (;;) {
    if (ctx->done()) return false;
    int r = ::poll(&p, 1, std::min(msLeft(ctx), 200));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

struct HttpReply {
  int status = 0;
  std::string body;
  std::string localIP;  // our side of the connection
};

// One HTTP/1.1 request with "Connection: close"; the reply is read to its end, at most
// kMaxUpnpReply bytes of it. Throws Error.
HttpReply httpRequest(const Ctx& ctx, const std::string& url, const std::string& method,
                      const std::vector<std::string>& headers, const std::string& body) {
  auto u = parseUrl(url);
  if (!u) throw Error("upnp: unusable url " + url.substr(0, 200));
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) throw Error("upnp: socket failed");
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(u->port);
  inet_pton(AF_INET, u->host.c_str(), &sa.sin_addr);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 && errno != EINPROGRESS)
    throw Error("upnp: cannot connect to " + u->host);
  if (!waitFor(fd.get(), POLLOUT, ctx)) throw Error("upnp: connect to " + u->host + " timed out");
  int soerr = 0;
  socklen_t sl = sizeof(soerr);
  // On a non-blocking socket, being writable just means that connecting is over; SO_ERROR tells
  // whether it succeeded.
  getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soerr, &sl);
  if (soerr) throw Error("upnp: cannot connect to " + u->host + ": " + strerror(soerr));
  HttpReply out;
  sockaddr_in local{};
  socklen_t ll = sizeof(local);
  char ip[INET_ADDRSTRLEN] = {};
  // The address the system chose for reaching this gateway, which is the one a port mapping must
  // point to.
  if (getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &ll) == 0)
    inet_ntop(AF_INET, &local.sin_addr, ip, sizeof(ip));
  out.localIP = ip;

  std::string req = method + " " + u->path + " HTTP/1.1\r\nHost: " + u->host + ":" + std::to_string(u->port) +
                    "\r\nConnection: close\r\n";
  for (auto& h : headers) req += h + "\r\n";
  if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  size_t sent = 0;
  while (sent < req.size()) {
    // With MSG_NOSIGNAL a connection closed by the peer gives an error here instead of SIGPIPE,
    // which by default ends the process. A short send leaves the rest to the next round.
    ssize_t n = ::send(fd.get(), req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += size_t(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) throw Error("upnp: send failed");
    if (!waitFor(fd.get(), POLLOUT, ctx)) throw Error("upnp: send timed out");
  }
  std::string in;
  const size_t headLimit = 16 * 1024;
  for (;;) {
    char buf[4096];
    ssize_t n = ::recv(fd.get(), buf, sizeof(buf), 0);
    if (n > 0) {
      in.append(buf, size_t(n));
      if (in.size() > kMaxUpnpReply + headLimit) throw Error("upnp: reply over the limit");
      continue;
    }
    // The request asked for the connection to be closed, so its end marks the end of the reply;
    // Content-Length is not read.
    if (n == 0) break;
    if (errno != EAGAIN && errno != EINTR) throw Error("upnp: receive failed");
    if (!waitFor(fd.get(), POLLIN, ctx)) throw Error("upnp: reply timed out");
  }
  size_t end = in.find("\r\n\r\n");
  if (end == std::string::npos || end > headLimit) throw Error("upnp: malformed reply");
  std::string head = in.substr(0, end);
  if (head.compare(0, 5, "HTTP/") != 0 || head.size() < 12) throw Error("upnp: malformed reply");
  try {
    // In "HTTP/1.1 200 OK" the status is the three characters at offset 9, hence the minimum of 12
    // above.
    out.status = std::stoi(head.substr(9, 3));
  } catch (const std::exception&) {
    throw Error("upnp: malformed reply");
  }
  out.body = in.substr(end + 4);
  std::string lower = head;
  for (auto& c : lower) c = char(std::tolower(uint8_t(c)));
  if (lower.find("transfer-encoding: chunked") != std::string::npos) {
    // Chunks joined; a malformed size ends the body where it stands.
    std::string joined, rest = out.body;
    size_t pos = 0;
    while (pos < rest.size()) {
      size_t eol = rest.find("\r\n", pos);
      if (eol == std::string::npos) break;
      size_t len = 0;
      try {
        len = std::stoul(rest.substr(pos, eol - pos), nullptr, 16);
      } catch (const std::exception&) {
        break;
      }
      if (len == 0 || eol + 2 + len > rest.size()) break;
      joined += rest.substr(eol + 2, len);
      // Steps over the size line, the data and the CRLF after it. For a chunk written as 5, CRLF,
      // hello, CRLF, eol is 1, the data starts at 3 and the next size line at 10.
      pos = eol + 2 + len + 2;
    }
    out.body = joined;
  }
  if (out.body.size() > kMaxUpnpReply) throw Error("upnp: reply over the limit");
  return out;
}

// Speaks SOAP to the control URL, with a connection of its own for each request. mu_ guards local_
// alone, so actions sent from several threads may overlap.
class UpnpGateway : public NatGateway {
 public:
  UpnpGateway(IgdControl ctl, NatMapOptions opts) : ctl_(std::move(ctl)), opts_(std::move(opts)) {}
  std::string kind() override { return "upnp"; }

  std::string externalIP(const Ctx& ctx) override {
    auto r = call(ctx, "GetExternalIPAddress", {});
    auto ip = soapValue(r.body, "NewExternalIPAddress");
    if (!ip || ip->empty()) throw Error("upnp: no external address in the reply");
    in_addr a{};
    if (inet_pton(AF_INET, ip->c_str(), &a) != 1) throw Error("upnp: bad external address");
    return *ip;
  }

  uint16_t mapUDP(const Ctx& ctx, uint16_t internalPort, uint16_t wanted, std::chrono::seconds lifetime) override {
    std::string client = localIP(ctx);
    std::vector<uint16_t> tries{wanted};
    for (int i = 0; i < 3; i++) {
      std::string r = randomBytes(2);
      // Gives ports from 1024 to 65534: the random bytes 0F A1 are 4001 and lead to port 5025.
      tries.push_back(uint16_t(1024 + (uint16_t(uint8_t(r[0])) << 8 | uint8_t(r[1])) % (65535 - 1024)));
    }
    std::string last;
    for (uint16_t ext : tries) {
      auto r = call(ctx, "AddPortMapping",
                    {{"NewRemoteHost", ""},
                     {"NewExternalPort", std::to_string(ext)},
                     {"NewProtocol", "UDP"},
                     {"NewInternalPort", std::to_string(internalPort)},
                     {"NewInternalClient", client},
                     {"NewEnabled", "1"},
                     {"NewPortMappingDescription", opts_.description},
                     {"NewLeaseDuration", std::to_string(lifetime.count())}},
                    false);
      if (r.status == 200) return ext;
      // call was told not to throw on a failed status, since the error code decides here whether
      // the next port is tried.
      int code = soapErrorCode(r.body);
      last = "upnp: AddPortMapping failed (" + std::to_string(code ? code : r.status) + ")";
      if (code != 718) break;  // ConflictInMappingEntry: another port may do
    }
    throw Error(last);
  }

  void unmapUDP(const Ctx& ctx, uint16_t, uint16_t externalPort) override {
    call(ctx, "DeletePortMapping",
         {{"NewRemoteHost", ""}, {"NewExternalPort", std::to_string(externalPort)}, {"NewProtocol", "UDP"}});
  }

 private:
  std::string localIP(const Ctx& ctx) {
    std::lock_guard l(mu_);
    if (local_.empty()) {
      // Nothing is wanted from this GET but our own address on the way to the gateway, and its
      // status is ignored. The lock is held meanwhile, so other callers wait for the result.
      auto r = httpRequest(Context::withTimeout(ctx, opts_.callTimeout), ctl_.controlURL, "GET", {}, "");
      local_ = r.localIP;
    }
    return local_;
  }

  HttpReply call(const Ctx& ctx, const std::string& action, const std::vector<std::pair<std::string, std::string>>& args,
                 bool mustSucceed = true) {
    std::string body =
        "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
        action + " xmlns:u=\"" + xmlEscape(ctl_.serviceType) + "\">";
    for (auto& [k, v] : args) body += "<" + k + ">" + xmlEscape(v) + "</" + k + ">";
    body += "</u:" + action + "></s:Body></s:Envelope>\r\n";
    auto r = httpRequest(Context::withTimeout(ctx, opts_.callTimeout), ctl_.controlURL, "POST",
                         {"Content-Type: text/xml; charset=\"utf-8\"",
                          "SOAPAction: \"" + ctl_.serviceType + "#" + action + "\""},
                         body);
    {
      std::lock_guard l(mu_);
      if (local_.empty()) local_ = r.localIP;
    }
    if (mustSucceed && r.status != 200)
      throw Error("upnp: " + action + " failed (" + std::to_string(soapErrorCode(r.body) ? soapErrorCode(r.body) : r.status) + ")");
    return r;
  }

  IgdControl ctl_;
  NatMapOptions opts_;
  std::mutex mu_;
  std::string local_;  // guarded by mu_
};

// natpmp_t tracks one pending request, so mu_ is held from sending it until its answer is read;
// otherwise two callers could take each other's replies.
class NatPmpGateway : public NatGateway {
 public:
  explicit NatPmpGateway(in_addr_t gw) {
    if (initnatpmp(&n_, 1, gw) != 0) throw Error("natpmp: cannot open a socket");
  }
  ~NatPmpGateway() override { closenatpmp(&n_); }
  std::string kind() override { return "natpmp"; }

  std::string externalIP(const Ctx& ctx) override {
    std::lock_guard l(mu_);
    if (sendpublicaddressrequest(&n_) < 0) throw Error("natpmp: send failed");
    natpmpresp_t r = read(ctx, NATPMP_RESPTYPE_PUBLICADDRESS);
    char ip[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &r.pnu.publicaddress.addr, ip, sizeof(ip));
    return ip;
  }

  uint16_t mapUDP(const Ctx& ctx, uint16_t internalPort, uint16_t wanted, std::chrono::seconds lifetime) override {
    std::lock_guard l(mu_);
    if (sendnewportmappingrequest(&n_, NATPMP_PROTOCOL_UDP, internalPort, wanted, uint32_t(lifetime.count())) < 0)
      throw Error("natpmp: send failed");
    natpmpresp_t r = read(ctx, NATPMP_RESPTYPE_UDPPORTMAPPING);
    // An answer to an earlier request may arrive late; the internal port ties the reply to this
    // one.
    if (r.pnu.newportmapping.privateport != internalPort) throw Error("natpmp: the reply names another port");
    return r.pnu.newportmapping.mappedpublicport;
  }

  void unmapUDP(const Ctx& ctx, uint16_t internalPort, uint16_t externalPort) override {
    std::lock_guard l(mu_);
    if (sendnewportmappingrequest(&n_, NATPMP_PROTOCOL_UDP, internalPort, externalPort, 0) < 0)
      throw Error("natpmp: send failed");
    // Lifetime 0 asks for removal, and the answer carries lifetime 0 too. checkNatPmpReply would
    // refuse that, so read cannot be used here. An error result just ends the loop and is not
    // reported.
    natpmpresp_t r;
    int rv;
    while ((rv = readnatpmpresponseorretry(&n_, &r)) == NATPMP_TRYAGAIN) {
      if (!waitFor(n_.s, POLLIN, ctx)) throw Error("natpmp: no answer");
    }
  }

 private:
  // The answer to the pending request, within the context (libnatpmp resends meanwhile).
  natpmpresp_t read(const Ctx& ctx, int type) {
    natpmpresp_t r{};
    for (;;) {
      int rv = readnatpmpresponseorretry(&n_, &r);
      if (rv == 0) break;
      if (rv != NATPMP_TRYAGAIN) throw Error("natpmp: error " + std::to_string(rv));
      timeval tv{};
      getnatpmprequesttimeout(&n_, &tv);
      // The library names the time until its next resend. At most 250 ms keeps cancellation quick,
      // and at least 1 ms keeps an overdue resend from spinning.
      int ms = int(std::clamp<int64_t>(int64_t(tv.tv_sec) * 1000 + tv.tv_usec / 1000, 1, 250));
      pollfd p{n_.s, POLLIN, 0};
      if (ctx->done()) throw Error("natpmp: no answer");
      ::poll(&p, 1, std::min(ms, msLeft(ctx)));
    }
    checkNatPmpReply(natPmpReply(r), type);
    return r;
  }

  std::mutex mu_;
  natpmp_t n_{};  // guarded by mu_
};

}  // namespace

std::optional<IgdControl> parseIgdDescription(std::string_view xml, const std::string& descURL) {
  if (xml.size() > kMaxUpnpReply || descURL.size() >= MINIUPNPC_URL_MAXSIZE) return std::nullopt;
  auto data = std::make_unique<IGDdatas>();
  std::memset(data.get(), 0, sizeof(IGDdatas));
  std::string copy(xml);
  parserootdesc(copy.data(), int(copy.size()), data.get());
  const IGDdatas_service* svc = nullptr;
  for (auto* s : {&data->first, &data->second}) {
    // The library fills fixed arrays; strnlen stops at the given bound even when no terminator is
    // found.
    std::string type(s->servicetype, strnlen(s->servicetype, MINIUPNPC_URL_MAXSIZE));
    if ((type.find(":WANIPConnection:") != std::string::npos || type.find(":WANPPPConnection:") != std::string::npos) &&
        s->controlurl[0]) {
      svc = s;
      break;
    }
  }
  if (!svc) return std::nullopt;
  UPNPUrls urls{};
  // The control path in a description may be relative; the library makes it absolute with descURL.
  GetUPNPUrls(&urls, data.get(), descURL.c_str(), 0);
  IgdControl out;
  if (urls.controlURL) out.controlURL = urls.controlURL;
  out.serviceType.assign(svc->servicetype, strnlen(svc->servicetype, MINIUPNPC_URL_MAXSIZE));
  FreeUPNPUrls(&urls);
  if (out.controlURL.empty() || !parseUrl(out.controlURL)) return std::nullopt;
  return out;
}

// Searches for the name as plain text and then checks that it stands in an opening tag; no XML
// tree is built. The value runs to the next "<" and is trimmed, with entities left as they are. An
// empty string means an empty element; nullopt means that none was found, or that the reply is cut
// or over the limit.
std::optional<std::string> soapValue(std::string_view reply, const std::string& element) {
  if (reply.size() > kMaxUpnpReply) return std::nullopt;
  for (size_t pos = 0; (pos = reply.find(element, pos)) != std::string_view::npos; pos += element.size()) {
    // "<element>" or "<prefix:element>"
    size_t lt = reply.rfind('<', pos);
    if (lt == std::string_view::npos || pos + element.size() >= reply.size()) continue;
    std::string_view name = reply.substr(lt + 1, pos - lt - 1);
    // name is what stands between "<" and the match: nothing, or a prefix such as "u:". A closing
    // tag like "</u:errorCode>" gives "/u:" and is passed over.
    if (!name.empty() && (name.back() != ':' || name.find_first_of("</> ") != std::string_view::npos)) continue;
    char after = reply[pos + element.size()];
    if (after == '/') return std::string();  // <element/>
    // Refuses longer names: a search for errorCode must not stop at errorCodeText.
    if (after != '>' && after != ' ') continue;
    size_t open = reply.find('>', pos);
    if (open == std::string_view::npos) return std::nullopt;
    size_t close = reply.find('<', open + 1);
    if (close == std::string_view::npos) return std::nullopt;
    std::string v(reply.substr(open + 1, close - open - 1));
    size_t a = v.find_first_not_of(" \t\r\n"), b = v.find_last_not_of(" \t\r\n");
    return a == std::string::npos ? std::string() : v.substr(a, b - a + 1);
  }
  return std::nullopt;
}

int soapErrorCode(std::string_view reply) {
  auto v = soapValue(reply, "errorCode");
  // Six digits at most keep stoi within int. 0 stands for "no usable code", on which callers fall
  // back to the HTTP status.
  if (!v || v->empty() || v->size() > 6) return 0;
  for (char c : *v)
    if (c < '0' || c > '9') return 0;
  return std::stoi(*v);
}

NatPmpReply natPmpReply(const natpmpresp_t& r) {
  NatPmpReply out;
  out.type = r.type;
  out.result = r.resultcode;
  if (r.type == NATPMP_RESPTYPE_PUBLICADDRESS) {
    out.publicAddr = r.pnu.publicaddress.addr.s_addr;
  } else {
    out.privatePort = r.pnu.newportmapping.privateport;
    out.mappedPort = r.pnu.newportmapping.mappedpublicport;
    out.lifetime = r.pnu.newportmapping.lifetime;
  }
  return out;
}

// Throws unless r is a successful answer of the wanted type with usable fields: a UDP mapping
// needs a port and a lifetime, and a public address must not be 0.0.0.0.
void checkNatPmpReply(const NatPmpReply& r, int type) {
  if (r.result != 0) throw Error("natpmp: the gateway refused (" + std::to_string(r.result) + ")");
  if (r.type != type) throw Error("natpmp: reply of another type");
  if (type == NATPMP_RESPTYPE_UDPPORTMAPPING) {
    if (r.mappedPort == 0) throw Error("natpmp: no port granted");
    if (r.lifetime == 0) throw Error("natpmp: no lifetime granted");
  }
  if (type == NATPMP_RESPTYPE_PUBLICADDRESS && r.publicAddr == 0) throw Error("natpmp: no external address");
}

std::optional<std::string> defaultGatewayIPv4() {
  // The thread's own view: a thread may live in another network namespace than the process.
  std::ifstream in("/proc/thread-self/net/route");
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string iface, dest, gw;
    if (!(f >> iface >> dest >> gw)) continue;
    // The first row with destination 00000000 and a gateway wins; metrics are not compared.
    if (dest != "00000000") continue;
    uint32_t v = 0;
    try {
      v = uint32_t(std::stoul(gw, nullptr, 16));
    } catch (const std::exception&) {
      continue;
    }
    if (!v) continue;
    in_addr a{};
    a.s_addr = v;  // the file holds it in network order, as hex of the raw word
    char ip[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, ip, sizeof(ip));
    return ip;
  }
  return std::nullopt;
}

NatGatewayPtr discoverUPnP(const Ctx& ctx, const NatMapOptions& opts) {
  int err = 0;
  int wait = int(std::chrono::duration_cast<std::chrono::milliseconds>(opts.discoveryTimeout).count());
  UPNPDev* devs = upnpDiscover(std::clamp(wait, 1, msLeft(ctx)), nullptr, nullptr, 0, 0, 2, &err);
  std::vector<std::string> urls;
  for (auto* d = devs; d; d = d->pNext)
    if (d->descURL && d->st && std::strstr(d->st, "InternetGatewayDevice")) urls.push_back(d->descURL);
  for (auto* d = devs; d; d = d->pNext)
    if (d->descURL && !(d->st && std::strstr(d->st, "InternetGatewayDevice"))) urls.push_back(d->descURL);
  freeUPNPDevlist(devs);
  // The first device whose description yields a usable control URL wins; one that fails or times
  // out is passed over.
  for (auto& u : urls) {
    if (ctx->done()) break;
    try {
      auto r = httpRequest(Context::withTimeout(ctx, opts.callTimeout), u, "GET", {}, "");
      if (r.status != 200) continue;
      auto ctl = parseIgdDescription(r.body, u);
      if (ctl) return std::make_shared<UpnpGateway>(*ctl, opts);
    } catch (const std::exception&) {
    }
  }
  return nullptr;
}

NatGatewayPtr discoverNatPMP(const Ctx& ctx, const NatMapOptions& opts) {
  auto gw = defaultGatewayIPv4();
  if (!gw) return nullptr;
  in_addr a{};
  inet_pton(AF_INET, gw->c_str(), &a);
  try {
    auto g = std::make_shared<NatPmpGateway>(a.s_addr);
    g->externalIP(Context::withTimeout(ctx, opts.discoveryTimeout));  // answers: a gateway is there
    return g;
  } catch (const std::exception&) {
    return nullptr;
  }
}

// ---- the manager ----

NatManager::NatManager(NatMapOptions opts, std::function<void()> changed)
    : opts_(std::move(opts)), changed_(std::move(changed)), life_(Context::withCancel(Context::background())) {}

NatManager::~NatManager() { close(); }

void NatManager::start(uint16_t udpPort) { startWith(nullptr, udpPort); }

void NatManager::startWith(NatGatewayPtr gw, uint16_t udpPort) {
  std::lock_guard l(mu_);
  if (closed_ || task_.joinable()) return;
  // The manager must be held by a shared_ptr, or lock finds nothing and the task ends at once.
  // While run goes on, the task itself keeps the manager alive, so dropping the last outside
  // pointer does not stop it; close does.
  std::weak_ptr<NatManager> w = weak_from_this();
  task_ = std::thread([w, udpPort, gw] {
    if (auto self = w.lock()) self->run(udpPort, gw);
  });
}

bool NatManager::discovering() {
  std::lock_guard l(mu_);
  return !discovered_ && !closed_;
}

std::vector<Multiaddr> NatManager::addrs() {
  std::lock_guard l(mu_);
  if (mapped_) return {*mapped_};
  return {};
}

std::string NatManager::gatewayKind() {
  std::lock_guard l(mu_);
  return gw_ ? gw_->kind() : "";
}

void NatManager::setMapped(std::optional<Multiaddr> a) {
  {
    std::lock_guard l(mu_);
    if (mapped_ == a) return;
    mapped_ = std::move(a);
  }
  // Called without the lock, so the callback may call addrs and other methods that take it.
  if (changed_) changed_();
}

bool NatManager::mapOnce(const NatGatewayPtr& gw, uint16_t port) {
  try {
    uint16_t wanted;
    {
      std::lock_guard l(mu_);
      // A renewal asks for the port granted last time, so the announced address stays the same if
      // the gateway allows it.
      wanted = external_ ? external_ : port;
    }
    uint16_t ext = gw->mapUDP(life_, port, wanted, opts_.lifetime);
    std::string ip = gw->externalIP(life_);
    {
      std::lock_guard l(mu_);
      internal_ = port;
      external_ = ext;
    }
    // A router behind another NAT reports an address nobody outside can reach: nothing is
    // announced then.
    if (isPublicIPv4(ip))
      setMapped(Multiaddr::parse("/ip4/" + ip + "/udp/" + std::to_string(ext) + "/quic-v1"));
    else
      setMapped(std::nullopt);
    // True for a private address as well: the mapping stands, so run waits for half the lifetime
    // and not for the retry time.
    return true;
  } catch (const std::exception&) {
    setMapped(std::nullopt);
    return false;
  }
}

void NatManager::run(uint16_t port, NatGatewayPtr gw) {
  if (!gw) {
    // Both kinds at once; a UPnP device is preferred when both answer.
    NatGatewayPtr pmp;
    std::thread t([&] { pmp = discoverNatPMP(life_, opts_); });
    gw = discoverUPnP(life_, opts_);
    t.join();
    if (!gw) gw = pmp;
  }
  {
    std::lock_guard l(mu_);
    // Set also when nothing was found, so that discovering() turns false either way.
    discovered_ = true;
    if (closed_ || !gw) return;
    gw_ = gw;
  }
  for (;;) {
    bool ok = mapOnce(gw, port);
    // Half the lifetime leaves room to renew before the mapping expires: with 3600 s the next
    // round comes after 1800 s. After a failure the wait is opts_.retry instead.
    auto wait = ok ? std::chrono::duration_cast<std::chrono::nanoseconds>(opts_.lifetime) / 2
                   : std::chrono::duration_cast<std::chrono::nanoseconds>(opts_.retry);
    // This context is a child of life_, so close wakes the wait early.
    Context::withTimeout(life_, wait)->waitDone();
    if (life_->done()) break;
  }
  // On the way out the mapping goes (from this task, which sees the gateway as it found it).
  uint16_t in = 0, ext = 0;
  {
    std::lock_guard l(mu_);
    in = internal_;
    ext = external_;
    mapped_.reset();
  }
  if (ext) {
    try {
      // life_ is cancelled by now and calls under it would give up, so the removal gets a context
      // of its own, bounded by callTimeout.
      gw->unmapUDP(Context::withTimeout(Context::background(), opts_.callTimeout), in, ext);
    } catch (const std::exception&) {
    }
  }
}

void NatManager::close() {
  {
    std::lock_guard l(mu_);
    if (closed_) return;
    // Set under the lock before anything else, so startWith can no longer put a new thread into
    // task_.
    closed_ = true;
  }
  // Without the cancel the join below could last until the next renewal. The lock is already
  // released, because run takes mu_ on its way out and joining with it held would deadlock.
  life_->cancel();
  // The task removes the mapping before it ends.
  if (task_.joinable()) {
    // The task may drop the last reference, and then the destructor runs close on the task's own
    // thread, which cannot join itself.
    if (task_.get_id() == std::this_thread::get_id())
      task_.detach();
    else
      task_.join();
  }
  std::lock_guard l(mu_);
  mapped_.reset();
}

}  // namespace th::libp2p
