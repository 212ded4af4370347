/*
 * Keeps one key in memory, loaded or made on first use, and seals and opens text with it.
 * vaultSeal puts a 12-byte nonce before the ciphertext and vaultOpen cuts at the same place, so
 * the two must change together.
 */
#include "server/seal.h"

#include <mutex>
#include <stdexcept>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "server/config.h"

namespace th {
namespace {

std::mutex keyMu;  // guards key and keyErr while the key is first loaded
std::string key;
std::string keyErr;

}  // namespace

const std::string& vault() {
  std::lock_guard l(keyMu);
  if (!key.empty()) return key;
  // A failed write is remembered: later calls throw the same message without trying the disk
  // again.
  if (!keyErr.empty()) throw std::runtime_error(keyErr);
  std::string path = joinPath(settings().dataDir, "vault.key");
  ReadResult r = readFile(path);
  if (r.ok() && r.data.size() == 32) {
    key = r.data;
    return key;
  }
  std::string fresh = randomBytes(32);
  try {
    writeFileSync(path, fresh, 0600);
  } catch (const std::exception& e) {
    keyErr = std::string("vault.key: ") + e.what();
    throw std::runtime_error(keyErr);
  }
  key = fresh;
  return key;
}

std::string vaultSeal(std::string_view plain) {
  const std::string& k = vault();
  // Made anew for each call, because GCM must not repeat a nonce under one key.
  std::string nonce = randomBytes(12);
  return b64Encode(nonce + aesGcmSeal(k, nonce, plain));
}

std::string vaultOpen(std::string_view sealed) {
  auto raw = b64Decode(sealed);
  if (!raw || raw->size() < 12) return "";
  std::string k;
  try {
    k = vault();
  } catch (...) {
    return "";
  }
  auto plain = aesGcmOpen(k, std::string_view(*raw).substr(0, 12), std::string_view(*raw).substr(12));
  return plain ? *plain : "";
}

void vaultResetForTest() {
  std::lock_guard l(keyMu);
  key.clear();
  keyErr.clear();
}

}  // namespace th
