#pragma once
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/libp2p/keys.h"
#include "veldacore/core/pairing.h"

namespace velda {

// The node's lasting Ed25519 key from "<state folder>/identity.json", made once. Safe between
// processes sharing the folder: the first to publish wins and the others load its key. A
// broken file is moved aside to "identity.json.broken-<unix seconds>" and a new key made; a
// file readable or writable by group or others stops the start. Throws Error.
th::libp2p::PrivateKey LoadOrCreateIdentity(const std::string& stateDir);

// The paired peers, kept in "<state folder>/peers.json"; memory and file change together.
class PeerStore {
 public:
  std::vector<PeerRecord> List() const;  // sorted by peer id
  std::optional<PeerRecord> Get(const std::string& peerID) const;
  // Validates, stores under the record's peer id (replacing an earlier one) and saves.
  // Throws Error; on a failed save the store is as it was.
  void Add(const PeerRecord& record);
  // Removes and saves; an unknown id throws ErrPeerNotPaired. Throws Error.
  void Delete(const std::string& peerID);

  const std::string& filePath() const { return path; }
  // What opening the store set aside (one text per entry that did not load, for the log).
  const std::vector<std::string>& setAside() const { return setAside_; }

 private:
  friend std::unique_ptr<PeerStore> OpenPeerStore(const std::string& stateDir);
  void saveLocked();  // needs mu held for writing

  mutable std::shared_mutex mu;
  std::string path;
  std::map<std::string, PeerRecord> peers;  // guarded by mu
  std::vector<std::string> setAside_;       // written once while opening
};

// Reads peers.json of the state folder: a missing file is an empty store; a file that is not
// a JSON array is moved to "peers.json.broken-<unix seconds>" and left unwritten until the
// next change. Entries are read one by one: unknown keys in an entry are ignored, a later
// entry of an id wins, and an entry that does not decode or validate is copied into
// "peers.json.broken-<unix seconds>" (a JSON array of such entries) while the others load.
// Throws Error for any other read failure.
std::unique_ptr<PeerStore> OpenPeerStore(const std::string& stateDir);

// The decode step of opening the store: the valid records, and the entries that are not.
struct PeerStoreFile {
  struct Rejected {
    size_t index;  // from 1
    std::string text, why;
  };
  std::vector<PeerRecord> records;
  std::vector<Rejected> rejected;
};
// Throws Error when `bytes` is not one JSON array.
PeerStoreFile decodePeerStoreFile(std::string_view bytes);

}  // namespace velda
