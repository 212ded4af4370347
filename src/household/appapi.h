#pragma once
#include <string>

// The server's identity as the companion app and the pairing codes name it.
namespace th {

// The server identity (12 random bytes as unpadded URL-safe base64), made and stored on
// first use; two first calls at once agree. Call outside mutate.
std::string serverID();
// This machine's mDNS name ("<lower-case host label>.local"), or "" when the host name is
// not a valid label or is "localhost".
std::string mdnsHost();

}  // namespace th
