/*
 * Stores each dial option as an immutable value in a context derived from the caller's, and reads
 * it back through get(). A getter yields nullopt when the context is null or holds no value for
 * its key.
 */
#include "base/libp2p/dialopts.h"

#include <memory>

namespace th::libp2p {
namespace {
// The addresses of these constants are the context keys. They are distinct objects, so equal
// contents do not make the keys collide.
const char kAllowLimited = 0, kForceDirect = 0, kSimConnect = 0, kDialTimeout = 0;

template <class T>
std::optional<T> get(const Ctx& ctx, const void* key) {
  if (!ctx) return std::nullopt;
  auto v = ctx->value(key);
  if (!v) return std::nullopt;
  // The cast is unchecked: a key's setter and getter must agree on the stored type, so change both
  // together.
  return *static_cast<const T*>(v.get());
}
}  // namespace

Ctx WithAllowLimitedConn(const Ctx& ctx, const std::string& reason) {
  return Context::withValue(ctx, &kAllowLimited, std::make_shared<const std::string>(reason));
}
std::optional<std::string> GetAllowLimitedConn(const Ctx& ctx) { return get<std::string>(ctx, &kAllowLimited); }

Ctx WithForceDirectDial(const Ctx& ctx, const std::string& reason) {
  return Context::withValue(ctx, &kForceDirect, std::make_shared<const std::string>(reason));
}
std::optional<std::string> GetForceDirectDial(const Ctx& ctx) { return get<std::string>(ctx, &kForceDirect); }

Ctx WithSimultaneousConnect(const Ctx& ctx, bool isClient, const std::string& reason) {
  return Context::withValue(ctx, &kSimConnect, std::make_shared<const SimConnect>(SimConnect{isClient, reason}));
}
std::optional<SimConnect> GetSimultaneousConnect(const Ctx& ctx) { return get<SimConnect>(ctx, &kSimConnect); }

Ctx WithDialPeerTimeout(const Ctx& ctx, std::chrono::nanoseconds timeout) {
  return Context::withValue(ctx, &kDialTimeout, std::make_shared<const std::chrono::nanoseconds>(timeout));
}
std::optional<std::chrono::nanoseconds> GetDialPeerTimeout(const Ctx& ctx) {
  return get<std::chrono::nanoseconds>(ctx, &kDialTimeout);
}

}  // namespace th::libp2p
