#pragma once
#include <string>
#include <string_view>

// Sealing of stored credentials (network-folder passwords, the household AI key) with
// AES-256-GCM under the random key in <data>/vault.key.
namespace th {

// The 32-byte sealing key, loaded or made on first use. Throws when a new key cannot be
// written: a key that would be lost at the next start must not seal anything.
const std::string& vault();
// base64(nonce ‖ ciphertext ‖ tag). Throws only when the key cannot be kept (see vault()).
std::string vaultSeal(std::string_view plain);
// The plain text, or "" when the sealed text cannot be opened for any reason.
std::string vaultOpen(std::string_view sealed);
void vaultResetForTest();

}  // namespace th
