#pragma once
#include <optional>
#include <string>
#include <string_view>

// Thin wrappers over OpenSSL 3. Byte strings are std::string; digests are raw bytes
// unless the name says hex.
namespace th {

std::string randomBytes(size_t n);          // cryptographic random source; aborts if it fails
uint32_t randomUniform(uint32_t bound);     // uniform in [0, bound) by rejection sampling

std::string md5(std::string_view data);
std::string sha1(std::string_view data);
std::string sha256(std::string_view data);
std::string sha256Hex(std::string_view data);
std::string hmacSha256(std::string_view key, std::string_view data);
std::string pbkdf2Sha256(std::string_view password, std::string_view salt, int iterations, size_t keyLen);
// The same into the caller's buffer of keyLen bytes (for keys kept in locked memory).
void pbkdf2Sha256(std::string_view password, std::string_view salt, int iterations, unsigned char* out,
                  size_t keyLen);

// Constant-time comparison (lengths may differ; a length mismatch returns false).
bool ctEqual(std::string_view a, std::string_view b);

// AES-256-GCM: ciphertext || 16-byte tag; no associated data unless given.
std::string aesGcmSeal(std::string_view key32, std::string_view nonce12, std::string_view plain,
                       std::string_view aad = {});
std::optional<std::string> aesGcmOpen(std::string_view key32, std::string_view nonce12,
                                      std::string_view sealed, std::string_view aad = {});

// SHA-384 and SHA-512 digests.
std::string sha384(std::string_view data);
std::string sha512(std::string_view data);

// AES-CBC without padding, the cipher picked by the key length (16, 24 or 32 bytes). The data
// must be a whole number of 16-byte blocks and the IV 16 bytes; anything else gives nullopt.
std::optional<std::string> aesCbcEncrypt(std::string_view key, std::string_view iv, std::string_view data);
std::optional<std::string> aesCbcDecrypt(std::string_view key, std::string_view iv, std::string_view data);

}  // namespace th
