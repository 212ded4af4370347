#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "household/records.h"
#include "storage/smbpath.h"

// The virtual file tree: one file or folder in either store, local folders (localV) or paths
// inside SMB shares (smbV), behind one small interface, and one copy over it for all four
// directions. Failures of the stores are plain errors (smb::Error, or an apiErr passed
// through); copyTree and vMove turn them into API errors with the pool's mapping (noFile,
// exists, noAccess, diskFull, smbFail).
namespace th {

// One directory entry.
struct vEntry {
  std::string name;  // the last path element as the store reports it
  bool dir = false;
  int64_t size = 0;
  int64_t mt = 0;  // modification time, Unix nanoseconds
};

// A file opened for reading. Closed on destruction when not closed before.
class vReader {
 public:
  virtual ~vReader() = default;
  // Up to n bytes; 0 at the end.
  virtual int64_t read(char* buf, int64_t n) = 0;
  virtual void close() = 0;
};

// A file created for writing. close() reports what the store answers; a writer destroyed
// without close() is closed quietly.
class vWriter {
 public:
  virtual ~vWriter() = default;
  virtual void write(const char* buf, int64_t n) = 0;
  virtual void close() = 0;
};

// What a store implements for one node. Nodes hold no open handle and no lock.
class vNode {
 public:
  virtual ~vNode() = default;
  // The node of the entry `name` inside this folder; no input or output happens.
  virtual std::shared_ptr<const vNode> child(const std::string& name) const = 0;
  // Creates the file for writing; fails when anything of that name exists.
  virtual std::unique_ptr<vWriter> create() const = 0;
  // A name for a new entry in this folder that is not taken.
  virtual std::string freeName(const std::string& name) const = 0;
  virtual std::vector<vEntry> list() const = 0;
  // One level, mode 0755; the parent must exist.
  virtual void mkdir() const = 0;
  virtual std::unique_ptr<vReader> open() const = 0;
  // The file or the whole tree.
  virtual void removeAll() const = 0;
  // Both times; failures are ignored.
  virtual void setTime(int64_t mtNanos) const = 0;
  virtual vEntry stat() const = 0;
  // The path as callers write it: a local path or an smb:// path.
  virtual std::string path() const = 0;
};

// A node: a value, cheap to copy.
class vfs {
 public:
  explicit vfs(std::shared_ptr<const vNode> n) : n_(std::move(n)) {}
  vfs child(const std::string& name) const { return vfs(n_->child(name)); }
  std::unique_ptr<vWriter> create() const { return n_->create(); }
  std::string freeName(const std::string& name) const { return n_->freeName(name); }
  std::vector<vEntry> list() const { return n_->list(); }
  void mkdir() const { n_->mkdir(); }
  std::unique_ptr<vReader> open() const { return n_->open(); }
  void removeAll() const { n_->removeAll(); }
  void setTime(int64_t mtNanos) const { n_->setTime(mtNanos); }
  vEntry stat() const { return n_->stat(); }
  std::string path() const { return n_->path(); }

 private:
  std::shared_ptr<const vNode> n_;
};

// A local node at the absolute path p. Only a node a caller makes carries a device: its
// removeAll moves p into the trash of its root after the delete checks for that device;
// without one (and on every child) removeAll deletes at once. list leaves out hidden
// entries, the system folders of disks and NAS boxes and entries it cannot read.
vfs localV(const std::string& p, std::optional<Device> d = std::nullopt);
// A network node. list gives every entry but "." and ".." (hidden ones too); open and create
// run once on the pooled session (no second attempt after a broken connection), the other
// operations through smbDo.
vfs smbV(const smbRef& r);

// Copies the file or tree of src to the place dst names: nothing may exist there yet, but an
// existing folder is used. Names beginning ".tarnhold-" are skipped; copied files keep their
// modification time, folders get the time of the copy. The first failure ends the copy (what
// was copied stays, the file being written goes); tooDeep below 40 levels under the top.
// Callers pass depth 0. Throws apiErr.
void copyTree(const vfs& src, const vfs& dst, int depth = 0);

constexpr int kCopyMaxDepth = 40;
constexpr int64_t kCopyBuffer = 1 << 20;

}  // namespace th
