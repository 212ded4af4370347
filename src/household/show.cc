/*
 * Turns device records into the fields clients may see and works out the person behind a device,
 * with what the process last saw of a device winning over its stored address and time.
 */
#include "household/show.h"

#include "household/auth.h"
#include "household/netrole.h"
#include "household/space.h"

namespace th {

DevPerson devPerson(const State& s, const Device& d) {
  if (d.isAdmin()) return {"owner", s.OwnerNAS, "owner"};
  if (d.User.empty()) return {"guest", "", "guest"};
  const User* u = findUser(s, d.User);
  return {d.User, u ? u->Name : "", !s.DemoUser.empty() && s.DemoUser == d.User ? "demo" : "user"};
}

PublicDevice publicDevice(const Device& d, std::string_view askingID) {
  PublicDevice p;
  p.ID = d.ID;
  p.Name = d.Name;
  p.Role = d.Role;
  p.IP = d.IP;
  p.LastSeen = d.LastSeen;
  if (auto seen = lastSeenOf(d.ID)) {
    p.IP = seen->ip;
    p.LastSeen = seen->t;
  }
  p.Created = d.Created;
  p.Folder = d.Folder;
  p.User = d.User;
  p.CanUpload = d.isAdmin() || d.CanUpload;
  p.Me = d.ID == askingID;
  // Judged on the address settled above, so a device last seen through the tunnel is p2p whatever
  // its record holds.
  p.Net = p.IP == kTunnelIP ? "p2p" : netRole(p.IP);
  return p;
}

}  // namespace th
