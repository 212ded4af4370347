#include "storage/smbapi.h"

#include "server/reply.h"

namespace th {

Json smbPublic(const Mount& m) {
  std::string addr = m.Host;
  if (m.Port != 0 && m.Port != 445) {
    if (addr.find(':') != std::string::npos) addr = "[" + addr + "]";
    addr += ":" + std::to_string(m.Port);
  }
  if (!m.Share.empty()) addr += "/" + m.Share;
  return Json{{"id", m.ID},         {"name", m.Name},         {"addr", addr},
              {"user", m.User},     {"domain", m.Domain},     {"remember", m.Remember},
              {"locked", !mountPass(m).second}, {"path", "smb://" + m.ID + "/"}};
}

bool smbAPI(http::ResponseWriter& w, http::Request& r, const std::string& route, const Device& d) {
  if (route == "/rapi/smb/list") {
    Json items = Json::array();
    for (const Mount& m : myMounts(d)) items.push_back(smbPublic(m));
    writeJSON(w, Json{{"items", items}});
    return true;
  }
  if (route == "/rapi/smb/save") {
    writeJSON(w, smbPublic(smbSave(d, readBody(r))));
    return true;
  }
  if (route == "/rapi/smb/unlock") {
    Json b = readBody(r);
    auto rem = b.find("remember");
    smbUnlock(d, jstr(b, "id"), jstr(b, "pass"), rem != b.end() && rem->is_boolean() && rem->get<bool>());
    writeJSON(w, Json{{"ok", true}});
    return true;
  }
  if (route == "/rapi/smb/remove") {
    smbRemove(d, jstr(readBody(r), "id"));
    writeJSON(w, Json{{"ok", true}});
    return true;
  }
  return false;
}

}  // namespace th
