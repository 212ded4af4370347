#pragma once
#include <optional>
#include <string>
#include <string_view>

// SRP-6a (RFC 5054) with the 3072-bit group (generator 5) and SHA-512, as pair-setup uses it:
// k = H(N | PAD(g)), x = H(s | H(I ":" P)), u = H(PAD(A) | PAD(B)), K = H(S),
// M1 = H(H(N) xor H(g) | H(I) | s | A | B | K), M2 = H(A | M1 | K). Numbers are big-endian
// bytes without leading zeros except where PAD says padded to the length of N.
namespace th::hap {

struct SrpServer {
  // `priv` (b) is drawn from the secure random source when empty.
  SrpServer(std::string_view user, std::string_view password, std::string salt, std::string priv = {});
  const std::string& salt() const { return salt_; }
  const std::string& publicKey() const { return B_; }  // B
  const std::string& verifier() const { return v_; }
  // Checks the client's A and proof M1. Refuses A ≡ 0 (mod N). On success the session key
  // and the server proof are set.
  bool verify(std::string_view A, std::string_view M1);
  const std::string& sessionKey() const { return K_; }
  const std::string& serverProof() const { return M2_; }

 private:
  std::string user_, salt_, v_, b_, B_, K_, M2_;
};

// The client side, for controllers (the test peer).
struct SrpClient {
  SrpClient(std::string_view user, std::string_view password, std::string priv = {});
  // From the server's salt and B: A and M1, or nullopt when B ≡ 0 (mod N).
  bool compute(std::string_view salt, std::string_view B);
  const std::string& publicKey() const { return A_; }
  const std::string& proof() const { return M1_; }
  const std::string& sessionKey() const { return K_; }
  bool verifyServer(std::string_view M2) const;

 private:
  std::string user_, pass_, a_, A_, M1_, K_;
};

}  // namespace th::hap
