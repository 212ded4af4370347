#pragma once
#include <memory>
#include <string>
#include <vector>

#include "support/tempdir.h"

namespace th {
class Child;
}

// Web sites for download tests: nginx on an interface of the test's own holding 198.51.100.10 (a public
// address) and 192.168.77.10 (a home-network one), port 8080, both serving root(). The
// download guard refuses loopback, so test sites never sit on 127.0.0.1. Everything lives in
// the test's own network namespace: the constructor refuses to assign any address unless
// the namespace is not process 1's and has no interface but lo and no route.
namespace th::test {

class DlSites {
 public:
  static constexpr const char* kPublic = "198.51.100.10";
  static constexpr const char* kHome = "192.168.77.10";
  static constexpr int kPort = 8080;

  // Whether the sites can be made here (the namespace check above, root, nginx and ip).
  static bool available(std::string* why);
  // `serverConf` is added to nginx's server block (locations with their own limits).
  explicit DlSites(const std::string& serverConf = "");  // throws when not available
  ~DlSites();  // stops nginx and removes the interface
  DlSites(const DlSites&) = delete;
  DlSites& operator=(const DlSites&) = delete;

  const std::string& root() const { return root_; }
  // Whether a TCP connection to addr:port is taken.
  static bool accepts(const char* addr, int port);
  // "http://<addr>:8080/<path>"
  static std::string url(const std::string& addr, const std::string& path);

 private:
  TempDir dir_;
  std::string root_, link_;
  std::shared_ptr<Child> nginx_;
};

// The TLS stand-in site of tests/support/release_site.py on kPublic: it serves the files of
// `root` and appends every request's path and query to `log`; its test CA is root/ca.pem
// (give it to the server as SSL_CERT_FILE). Needs the DlSites' interface for its address.
class TlsSite {
 public:
  TlsSite(const std::string& root, const std::string& log, int port = 8443);  // throws when it does not start
  ~TlsSite();
  TlsSite(const TlsSite&) = delete;
  TlsSite& operator=(const TlsSite&) = delete;

  std::string base() const;  // "https://198.51.100.10:<port>"
  std::string ca() const { return root_ + "/ca.pem"; }
  std::vector<std::string> requests() const;  // the log's lines

 private:
  std::string root_, log_;
  int port_;
  std::shared_ptr<Child> proc_;
};

}  // namespace th::test
