#pragma once
#include <natpmp.h>

#include "base/libp2p/natmap.h"

// libnatpmp's answer as the port mapping reads it (kept apart so that only its users see the
// library's header).
namespace th::libp2p {

NatPmpReply natPmpReply(const natpmpresp_t& r);

}  // namespace th::libp2p
