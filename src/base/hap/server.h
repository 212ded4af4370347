#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/hap/accessory.h"
#include "base/hap/store.h"

// A HomeKit accessory server for one bridge and its bridged accessories over TCP: pair-setup
// (SRP-6a, limited attempts), pair-verify (X25519, Ed25519), the encrypted session, the
// accessory database, characteristic reads, writes and events, the pairings list, and
// DNS-SD advertising of "_hap._tcp" through the process's mDNS responder. One per process.
namespace th::hap {

constexpr size_t kMaxAccessories = 150;

struct ServerSettings {
  std::string storeDir;
  // The bridge (aid 1, Kind::Bridge) first, then the bridged accessories with distinct aids.
  std::vector<std::shared_ptr<Accessory>> accessories;
  std::string setupCode;    // eight digits, dashed as 123-45-678 or not
  std::string setupId;      // four characters
  std::string listen = ":0";  // "host:port"; an empty host listens on every interface
  bool logging = false;     // protocol events to stderr
  bool advertise = true;    // DNS-SD through the mDNS responder
  // Decides at accept, from the peer's address text (IPv4 peers may come IPv4-mapped),
  // whether a connection is served; a refused one is closed before a byte is read. Empty:
  // every peer.
  std::function<bool(const std::string& peer)> admit;
};

class Server {
 public:
  // Checks the settings (forbidden setup codes, at most kMaxAccessories, the bridge first,
  // unique aids), opens the store and bumps the configuration number when the database
  // changed. Throws std::runtime_error with the reason.
  explicit Server(ServerSettings s);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens and serves until `ctx` ends (at most 32 connections, 8 from one address), then closes every connection, withdraws the
  // advertisement and returns. Throws std::runtime_error when it cannot listen.
  void serve(const Ctx& ctx);

  int port() const;  // the bound port while serving, else 0
  std::vector<Pairing> pairings() const;
  bool paired() const;
  uint32_t configNumber() const;
  const std::string& pairingId() const;
  std::string setupHash() const;  // the "sh" TXT value
  std::vector<std::string> txt() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The setup code refused when it is not eight digits (dashed as 123-45-678 or not), or is one
// the protocol forbids (eight equal digits, 12345678, 87654321); the dashed form otherwise.
std::string canonicalSetupCode(const std::string& code);

}  // namespace th::hap
