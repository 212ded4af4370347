#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Two network namespaces joined by a veth pair, for tests and benchmarks that need a real
// link between two hosts: shaped with tbf, lossy through nftables, or taken down. Everything
// is made inside the namespace the program already runs in (scripts/netns-run, with a
// private /run/netns from scripts/mntns-run), so nothing reaches the machine's own network.
namespace th::test {

// True inside a network namespace of our own (scripts/netns-run; not PID 1's) that holds only
// loopback and no route out, run as root with every tool of `tools` on the PATH; the reason
// when not. Fixtures that give addresses of their own, broadcast or sweep check this first.
bool isolatedNetns(std::string* why, const std::vector<std::string>& tools);

// Runs a shell command; returns its output, throws with it when the command fails.
std::string shellRun(const std::string& cmd);

// Runs `f` on a thread that has joined the namespace /run/netns/`name`; rethrows what it threw.
void inNamespace(const std::string& name, const std::function<void()>& f);
// Runs argv; throws with its output when it fails.
std::string runChecked(std::vector<std::string> argv);

class VethPair {
 public:
  enum Side { A = 0, B = 1 };

  // Makes the namespaces and the link: side A 10.77.0.1/24 on "va", side B 10.77.0.2/24 on
  // "vb", both up, loopback up in each. Throws when a step fails.
  VethPair();
  ~VethPair();  // removes both namespaces
  VethPair(const VethPair&) = delete;
  VethPair& operator=(const VethPair&) = delete;

  // True inside a namespace of our own (TH_IN_NETNS) with `ip` at hand; the reason when not.
  static bool available(std::string* why = nullptr);

  static std::string addr(Side s) { return s == A ? "10.77.0.1" : "10.77.0.2"; }
  const std::string& name(Side s) const { return names_[s]; }
  static const char* dev(Side s) { return s == A ? "va" : "vb"; }

  // Runs argv inside the side's namespace; throws with its output when it fails.
  std::string run(Side s, std::vector<std::string> argv) const;
  // Runs `f` on a thread that has joined the side's namespace: sockets made there stay there.
  void in(Side s, const std::function<void()>& f) const;

  // Shapes what the side sends with tbf at `rate` (tc's words, e.g. "1gbit").
  void shape(Side s, const std::string& rate) const;
  // Drops `percent` % of the IP packets that reach the side, at random (nftables numgen). The
  // far side then sends without segmentation offloads, so each packet is drawn for alone.
  void loss(Side s, int percent) const;
  // Packets the loss rule of the side dropped so far.
  uint64_t dropped(Side s) const;
  // Switches the side's transmit checksum offload off (UDP GSO then fails with EIO).
  void noChecksumOffload(Side s) const;
  // Takes the side's end of the link down.
  void linkDown(Side s) const;

 private:
  std::string names_[2];
};

}  // namespace th::test
