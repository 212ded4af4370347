#include "household/appapi.h"

#include <unistd.h>

#include "base/text.h"
#include "server/config.h"
#include "server/state.h"

namespace th {

std::string serverID() {
  if (std::string id = LoadState()->ServerID; !id.empty()) return id;
  std::string made = newSecret(12);
  mutate([&](State& s) {
    if (s.ServerID.empty()) s.ServerID = made;
  });
  return LoadState()->ServerID;
}

std::string mdnsHost() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  std::string label(buf);
  label = label.substr(0, label.find('.'));
  if (!RE2::FullMatch(label, pat().mdnsLabel)) return "";
  label = toLowerAscii(label);
  if (label == "localhost") return "";
  return label + ".local";
}

}  // namespace th
