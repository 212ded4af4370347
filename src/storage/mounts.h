#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "household/records.h"

// Network folders: SMB shares a person registered, State key "mounts". Each belongs to one
// person key ("@owner" for the owner's devices, else the person's ID) and is seen only by it.
namespace th {

struct State;

struct Mount {
  std::string ID, Owner, Name, Host;
  int64_t Port = 0;   // 0 stands for 445
  std::string Share;  // "", "Photos" or "Photos/2020/Trip"
  std::string User, Domain;
  std::string Pass;   // the remembered password, sealed (vaultSeal)
  bool Remember = false;
  int64_t Created = 0;

  template <class V> void visit(V& v) {
    v("id", ID); v("owner", Owner); v("name", Name); v("host", Host); v("port", Port, kOmitEmpty);
    v("share", Share, kOmitEmpty); v("user", User, kOmitEmpty); v("domain", Domain, kOmitEmpty);
    v("pass", Pass, kOmitEmpty); v("remember", Remember); v("created", Created);
  }
};

constexpr int kMaxMounts = 20;

// Copies of the device's records in State order; none for an empty person key.
std::vector<Mount> myMounts(const Device& d);
// The device's record with that ID; throws smbGone when it has none.
Mount mountByID(const Device& d, const std::string& id);
// (password, known): a guest needs none; a remembered one is opened; else the in-memory one.
std::pair<std::string, bool> mountPass(const Mount& m);

struct SMBAddr {
  std::string host;
  int64_t port = 0;
  std::string share, sub;
};
// Reads an address as persons type it (192.168.1.10, nas/Photos, \\NAS\Photos\2020,
// smb://nas:4450/Photos, [fe80::1]:445/Photos); throws smbBadAddr.
SMBAddr parseSMBAddr(std::string_view text);

// Registers or updates a network folder after a connection test; returns the stored record.
// Throws the API error of the first failing step (nothing is stored then).
Mount smbSave(const Device& d, const Json& body);
// Tests the password and keeps it in memory, sealed into the record too with `remember`.
void smbUnlock(const Device& d, const std::string& id, const std::string& pass, bool remember);
// Forgets the network folder (nothing on the share is touched).
void smbRemove(const Device& d, const std::string& id);
// Removes every record of the person key; the caller holds the state lock (inside mutate).
// Closes no connection and keeps the in-memory passwords.
void mountsOfUserRemovedLocked(State& s, const std::string& personKey);

// The in-memory passwords (tests only): drops them all, as a restart does.
void smbMemPassResetForTest();

}  // namespace th
