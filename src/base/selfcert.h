#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Self-signed server certificates made at run time: an ECDSA P-256 key and an X.509 v3
// certificate signed with it (SHA-256).
namespace th {

struct SelfCertSpec {
  std::vector<std::pair<std::string, std::string>> subject;  // {"O", "Tarnhold"}, {"CN", "..."} in order
  int serialBits = 120;    // a random serial number below 2^serialBits
  int64_t notBefore = 0;   // Unix seconds
  int64_t notAfter = 0;
  std::string keyUsage = "critical,digitalSignature";
  std::string extKeyUsage = "serverAuth";
  bool markNotCA = true;   // a critical basicConstraints CA:FALSE
  std::string altNames;    // "DNS:localhost,IP:127.0.0.1"
};

struct SelfCert {
  std::string certPem;  // a "CERTIFICATE" block
  std::string keyPem;   // the key as a SEC 1 "EC PRIVATE KEY" block
  std::string err;      // empty on success
};
SelfCert makeSelfCert(const SelfCertSpec& spec);

// Unix time plus `years` calendar years (UTC).
int64_t addYears(int64_t t, int years);

}  // namespace th
