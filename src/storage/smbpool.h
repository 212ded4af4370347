#pragma once
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "storage/mounts.h"
#include "storage/smb/client.h"

// The pooled SMB sessions of network folders (one entry per network-folder ID, shared by
// every device and request) and the mapping of SMB failures to API errors.
// Lock order: the pool mutex, then an entry's mu. An entry's mu is never held while an
// operation runs on a tree or a file.
namespace th {

// A share tree of a pooled session: the share name on a logged-in server.
struct SmbTree {
  std::shared_ptr<smb::Server> srv;
  std::string share;
};

// Contexts of a session that a long transfer leaves to other requests (listings, thumbnails)
// when it takes a second handle to go faster.
constexpr int kSmbSpareContexts = 2;

struct smbConn {
  std::mutex mu;                      // guards sess and shares while dialling, connecting trees, closing
  std::shared_ptr<smb::Server> sess;  // none when not connected (the client owns its connections)
  std::set<std::string> shares;       // share trees connected so far
  std::atomic<int64_t> last{0};       // clock nanoseconds of the last hand-out, or of the last use ending

  // The share's tree; throws smbNoConn (no session), smbNoShare, noAccess or smbFail.
  SmbTree share(const std::string& name);
  // Logs off and clears the fields. Operations still running keep their own contexts and
  // see a broken connection at their next call.
  void close();
  void closeLocked();  // the same with mu held
};

// Resolves, tests the TCP connection (8 s) and logs in (15 s). Throws smbNoHost, smbNoConn
// (both with the Host), smbLogin or smbFail.
std::shared_ptr<smb::Server> smbDial(const Mount& m, const std::string& pass);
// The pooled entry with a session, dialling at most once at a time per folder. Throws
// smbNeedPass without a known password, or the error of smbDial.
std::shared_ptr<smbConn> smbGet(const Mount& m);
// Runs `op` on the tree of `shareName`, with one new session after a broken connection;
// throws the mapped error (smbErr).
void smbDo(const Mount& m, const std::string& shareName, const std::function<void(const SmbTree&)>& op);
// Closes and forgets the pooled entry of the ID, if any.
void smbDrop(const std::string& id);

bool isConnErr(const std::exception& e);
// The API error for a failure (apiErr values pass unchanged).
[[noreturn]] void throwSmbErr(const std::exception& e);
// The error a failed tree connect gives: smbNoShare with the share, noAccess or smbFail.
[[noreturn]] void throwTreeErr(const std::exception& e, const std::string& share);

// Task: every 60 s closes the entries not handed out for 600 s and not in use.
void smbReaper();
// One round of the reaper.
void smbReap();
// Sessions made so far by smbDial (for tests and the benchmark).
int64_t smbDialCount();

}  // namespace th
