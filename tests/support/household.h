#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "base/json.h"
#include "server/state.h"
#include "support/curl.h"
#include "support/proc.h"

// A household of an owner and three persons with real folders, written into state.json
// before the real binary starts: base/owner is the owner's root, base/a, base/b and base/c
// the persons' folders (Amy, Ben, Cy), each with one device that has set its app PIN.
namespace th::test {

// Writes a file for a test, making its folders first.
inline void putFile(const std::string& p, std::string_view data = "x") {
  std::filesystem::create_directories(std::filesystem::path(p).parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

struct Member {
  Member(std::string i, std::string u, std::string f, std::string s)
      : id(std::move(i)), user(std::move(u)), folder(std::move(f)), secret(std::move(s)) {}
  std::string id, user, folder, secret;
  bool upload = true;  // CanUpload of the person and its device
  std::unique_ptr<Client> c;
};

class Household : public ::testing::Test {
 protected:
  TempDir tmp;
  std::string data = tmp.path() + "/data", base = tmp.path() + "/base";
  std::string owner = base + "/owner", a = base + "/a", b = base + "/b";
  Member own{"dOwner", "", "", "s-owner"}, amy{"dAmy", "ua", a, "s-amy"}, ben{"dBen", "ub", b, "s-ben"},
      cy{"dCy", "uc", base + "/c", "s-cy"};
  std::unique_ptr<ServerProc> srv;

  // Writes the household and starts the server. Keys of `extra` are stored in the record
  // as they stand (for example "booms" or "lang"); `opt` gives the process's options.
  void start(Json extra = nullptr, ServerProc::Options opt = {}) {
    for (auto& p : {data, owner, a + "/trip", b, cy.folder}) std::filesystem::create_directories(p);
    Json devices = Json::array();
    Json users = Json::array();
    for (Member* m : {&own, &amy, &ben, &cy}) {
      devices.push_back({{"id", m->id}, {"name", m->id}, {"role", m->user.empty() ? "admin" : "guest"},
                         {"hash", hashSecret(m->secret)}, {"user", m->user}, {"folder", m->folder},
                         {"canUpload", m->upload}});
      if (!m->user.empty())
        users.push_back(
            {{"id", m->user}, {"name", m->id.substr(1)}, {"folder", m->folder}, {"canUpload", m->upload}});
    }
    Json st = {{"base", base}, {"users", users}, {"owner", {{"root", owner}}}, {"devices", devices}, {"lang", "en"}};
    if (extra.is_object())
      for (auto& [k, v] : extra.items()) st[k] = v;
    std::ofstream(data + "/state.json") << st.dump();
    opt.dataDir = data;
    srv = std::make_unique<ServerProc>(opt);
    for (Member* m : {&own, &amy, &ben, &cy}) {
      m->c = std::make_unique<Client>(srv->base());
      m->c->setCookie("th", m->id + "." + m->secret);
      m->c->defaultHeaders = {{"X-TH", "1"}};
      // Every person sets an app PIN first, which also unlocks the device.
      ASSERT_EQ(post(*m, "/rapi/pin/set", {{"code", "135792"}})["ok"], true) << m->id;
    }
  }
  static Json post(Member& m, const std::string& path, const Json& body) {
    Response r = m.c->postJSON(path, body.dump());
    return r.body.empty() ? Json() : parseJson(r.body);
  }
  static Json get(Member& m, const std::string& path) { return parseJson(m.c->get(path).body); }
  static Json notices(Member& m) { return get(m, "/rapi/notify/list")["items"]; }
};

}  // namespace th::test
