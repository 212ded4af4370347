#pragma once
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// The accessory's pairing store, in a folder the caller gives (made with mode 0700). Losing
// it means every controller must pair again, so its layout is fixed here:
//
//   accessory.json  {"pairingId": "1A:2B:3C:4D:5E:6F",      random, drawn once
//                    "privateKey": "<64 hex digits>",         the Ed25519 seed of the
//                                                             long-term key pair
//                    "configNumber": 3,                      1 to 65535
//                    "dbHash": "<64 hex digits>"}            SHA-256 of the accessory
//                                                             database's shape
//   pairings.json   {"pairings": [{"id": "<controller pairing id>",
//                                  "publicKey": "<64 hex digits>", "admin": true}, ...]}
//
// Both files are written with the crash-safe write, mode 0600. A file that exists but does
// not read is an error, never replaced: the keys in it would be lost.
namespace th::hap {

struct Pairing {
  std::string id;
  std::string publicKey;  // 32 raw bytes (Ed25519)
  bool admin = false;
};

class Store {
 public:
  // Opens or creates the store; throws std::runtime_error when it cannot be read or written.
  explicit Store(std::string dir);

  const std::string& pairingId() const { return pairingId_; }
  const std::string& seed() const { return seed_; }  // 32 bytes
  uint32_t configNumber() const;
  // Bumps the configuration number when `hash` differs from the stored one (the first
  // store keeps 1), and stores the hash. Returns the number now in force.
  uint32_t noteDatabase(const std::string& hash);

  std::vector<Pairing> pairings() const;
  std::optional<Pairing> find(const std::string& id) const;
  // Adds or replaces (permissions) a pairing; throws when saving fails.
  void put(const Pairing& p);
  // Removes one; true when it existed. When no admin is left, every pairing goes.
  bool remove(const std::string& id);
  bool hasAdmin() const;

 private:
  void saveAccessory() const;
  void savePairings() const;  // needs mu_
  std::string dir_, pairingId_, seed_, dbHash_;
  uint32_t config_ = 1;
  mutable std::mutex mu_;  // guards config_, dbHash_, pairings_
  std::vector<Pairing> pairings_;
};

}  // namespace th::hap
