#pragma once
#include <deque>
#include <optional>
#include <string>

#include "base/hap/frames.h"
#include "base/hap/httpmsg.h"
#include "base/hap/tlv8.h"
#include "base/json.h"
#include "base/libp2p/keys.h"

// A HomeKit controller for the accessory server's tests: pair-setup, pair-verify, requests
// on the encrypted session and the events it receives. It keeps its own identity and the
// accessory's long-term key across connections, like a phone that paired once.
namespace th::test {

class HapController {
 public:
  explicit HapController(std::string id = "");
  ~HapController();

  void connect(int port, const std::string& host = "127.0.0.1");
  void close();
  bool closedByPeer(int timeoutMs = 5000);  // waits for the accessory to close the connection

  // The pairing exchanges: 0 on success, else the accessory's TLV error code. Protocol
  // faults (bad proofs or signatures from the accessory) throw.
  int pairSetup(const std::string& code, hap::Tlv* failure = nullptr);
  int pairVerify();

  // One request; on the encrypted session once verified. Events that arrive meanwhile are
  // kept for event().
  hap::HttpMessage call(const std::string& method, const std::string& path, const std::string& body = "",
                        const std::string& type = "application/hap+json");
  Json json(const std::string& method, const std::string& path, const Json& body = nullptr, int* status = nullptr);
  hap::Tlv tlv(const std::string& path, const hap::Tlv& body);
  std::optional<hap::HttpMessage> event(int timeoutMs);
  // Raw bytes on the socket, for malformed input.
  void sendRaw(const std::string& bytes);

  const std::string& id() const { return id_; }
  const libp2p::PrivateKey& key() const { return key_; }
  std::string accessoryId, accessoryKey;  // learnt in pair-setup

 private:
  std::optional<hap::HttpMessage> readMessage(int timeoutMs);
  std::string id_;
  libp2p::PrivateKey key_;
  int fd_ = -1;
  std::optional<hap::FrameWriter> writer_;
  std::optional<hap::FrameReader> reader_;
  std::string buf_;
  std::deque<hap::HttpMessage> events_;
};

}  // namespace th::test
