#pragma once
#include <functional>
#include <string>
#include <vector>

// Two households behind NAT routers on a shared "wan": the namespace the test runs in is the
// wan (1.2.3.1 towards home, 5.6.7.1 towards away), each router a namespace of its own with
// its wan address (1.2.3.2, 5.6.7.2), an nftables masquerade and a rule that drops whatever
// arrives from the wan unless conntrack knows it (or a port forward let it in); behind each router a host namespace
// (10.1.0.2 at home, 10.2.0.2 away). The wan ranges are globally routable ones, so that they
// pass the public-address test: they exist only inside these namespaces, and the topology
// refuses to be built unless the test runs in a namespace of its own with no route out.
namespace th::test {

class NatTopology {
 public:
  enum Site { Home = 0, Away = 1 };
  enum Where { Host = 0, Router = 1 };
  // Cone: the masquerade keeps source ports (one mapping per socket). Symmetric: a random
  // source port per destination.
  enum Mapping { Cone, Symmetric };

  // True inside a namespace of our own (not PID 1's) holding only loopback, with ip, nft and
  // nsenter at hand; the reason when not.
  static bool available(std::string* why = nullptr);

  explicit NatTopology(Mapping m = Cone);  // throws when a step fails
  ~NatTopology();
  NatTopology(const NatTopology&) = delete;
  NatTopology& operator=(const NatTopology&) = delete;

  static std::string hostAddr(Site s) { return s == Home ? "10.1.0.2" : "10.2.0.2"; }
  static std::string routerWan(Site s) { return s == Home ? "1.2.3.2" : "5.6.7.2"; }
  static std::string wanAddr(Site s) { return s == Home ? "1.2.3.1" : "5.6.7.1"; }
  // A peer on the wan listening on every interface, as the site reaches it: the port of the
  // first QUIC v1 address among `addrs` at the wan address facing the site
  // ("/ip4/…/udp/…/quic-v1"). Throws when there is none.
  static std::string wanQuicAddr(Site s, const std::vector<std::string>& addrs);

  // Runs a shell command inside a namespace (wan: `inWan`); returns its output, throws when it
  // fails.
  std::string sh(Site s, Where w, const std::string& cmd) const;
  static std::string shWan(const std::string& cmd);
  // Runs `f` on a thread that joined the namespace: sockets made there stay there.
  void in(Site s, Where w, const std::function<void()>& f) const;
  // The "nsenter …" prefix that runs a command in the namespace.
  std::string enter(Site s, Where w) const;

 private:
  int fd_[2][2] = {{-1, -1}, {-1, -1}};
};

}  // namespace th::test
