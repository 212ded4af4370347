#pragma once
#include <string>

#include "base/http/http.h"
#include "household/records.h"

// Demo mode as the API gates see it. Demo mode is not in this build: no device is a demo
// device and the guard lets everything through.
namespace th {

inline bool demoDevice(const Device&) { return false; }
// Throws demoReadOnly for a demo device's request that would change something.
inline void demoGuard(const http::Request&, const std::string&) {}

}  // namespace th
