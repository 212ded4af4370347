#pragma once
#include <memory>

#include "remote/seams.h"
#include "veldacore/forward/registry.h"

namespace th {

// The running node's forward registry as P2PReady carries it.
class P2PForwardManager : public P2PForwards {
 public:
  explicit P2PForwardManager(std::shared_ptr<velda::Manager> m) : manager(std::move(m)) {}
  std::shared_ptr<velda::Manager> manager;
};

}  // namespace th
