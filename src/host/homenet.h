#pragma once
#include <string>

#include "base/json.h"

// Home-network recognition: a network is known by its default gateway's hardware address
// ("mac:<aa:bb:cc:dd:ee:ff>"). The first network seen becomes home; LAN-direct listening is
// open only at home (always in container mode, in listen mode "all" and with homeAny).
namespace th {

// The current network's identity, or "" without a gateway or its MAC. Kept 20 s (scaled in
// developer mode), an empty answer too; concurrent callers share one computation.
std::string currentNetID();
// The machine is on a home network now. Remembers the first network it ever sees as home.
bool atHomeNet();
// Logs a change of the answer of atHomeNet (not the first answer after start).
void noteHome(bool atHome);
// {"homeAny", "homeCount", "atHome", "hasGateway", "router"}
Json homeNetStatus();
// The administrator's change: {"act": "add" | "only" | "any", "on": bool}. Throws apiErr
// noGateway or badAction; on success the LAN listeners follow before it returns.
void homeNetAction(const Json& body);

// Forgets the cached identity and the last home state (tests only).
void homeNetResetForTest();

}  // namespace th
