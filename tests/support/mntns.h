#pragma once
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "support/tempdir.h"

// Starts the binary under test through scripts/mntns-run for the life of the object, so that
// the server sees a small tmpfs, a vfat image or a hidden tool where the test asks for it
// (for example {"--tmpfs", dir + "=4M"}). The mounts exist only inside the server's own
// mount namespace: the test sees the folder as it is underneath.
namespace th::test {

// The path of scripts/mntns-run in the checkout; "" when it cannot make a mount namespace here.
std::string mntnsRun();

class MountNsBin {
 public:
  explicit MountNsBin(const std::vector<std::string>& mntOptions);
  ~MountNsBin();
  MountNsBin(const MountNsBin&) = delete;
  MountNsBin& operator=(const MountNsBin&) = delete;
  bool ok() const { return ok_; }
  // Whether a vfat image can be mounted here (kernel vfat or fusefat).
  static bool vfatWorks();

 private:
  TempDir tmp_;
  std::optional<std::string> old_;
  bool ok_ = false;
};

}  // namespace th::test
