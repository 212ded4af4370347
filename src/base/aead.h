#pragma once
#include <optional>
#include <string>
#include <string_view>

// HKDF-SHA512, ChaCha20-Poly1305 and X25519 through OpenSSL 3 (beside the wrappers of
// base/crypto.h; implemented in crypto.cc).
namespace th {

// HKDF with SHA-512 (RFC 5869): `len` bytes from input key material, salt and info.
std::string hkdfSha512(std::string_view ikm, std::string_view salt, std::string_view info, size_t len = 32);

// ChaCha20-Poly1305 (RFC 8439): ciphertext || 16-byte tag, with associated data. The key is
// 32 bytes and the nonce 12; a tag that does not match gives nullopt.
std::string chachaPolySeal(std::string_view key32, std::string_view nonce12, std::string_view plain,
                           std::string_view aad = {});
std::optional<std::string> chachaPolyOpen(std::string_view key32, std::string_view nonce12,
                                          std::string_view sealed, std::string_view aad = {});

// X25519 (RFC 7748): a fresh key pair (32-byte raw private and public halves), and the
// shared secret with a peer's public key; nullopt for a bad public key or an all-zero result.
struct X25519Pair {
  std::string priv, pub;
};
X25519Pair x25519Generate();
X25519Pair x25519FromPrivate(std::string_view priv32);
std::optional<std::string> x25519Shared(std::string_view priv32, std::string_view peerPub32);

}  // namespace th
