/*
 * Splits typed SMB addresses into host, port, share and subfolder, and checks what the public JSON
 * of a Mount shows. parseSMBAddr either fills the four fields or throws an apiErr with the code
 * smbBadAddr. smbPublic goes the other way: it joins the stored fields into one address and leaves
 * the password out.
 */
#include <gtest/gtest.h>

#include "server/errors.h"
#include "storage/mounts.h"
#include "storage/smbapi.h"

namespace th {
namespace {

TEST(SMBAddr, AcceptedForms) {
  struct Case {
    const char* in;
    const char* host;
    int64_t port;
    const char* share;
    const char* sub;
  } cases[] = {
      {"smb://nas/Photos/2020", "nas", 0, "Photos", "2020"},
      {"\\\\nas\\Photos\\2020", "nas", 0, "Photos", "2020"},
      {"nas/Photos/2020/", "nas", 0, "Photos", "2020"},
      {"  192.168.1.10  ", "192.168.1.10", 0, "", ""},
      {"smb://nas:4450/Photos/2020/Trip", "nas", 4450, "Photos", "2020/Trip"},
      {"SMB://nas/Photos", "SMB", 0, "", "nas/Photos"},
      {"nas:abc", "nas", 0, "", ""},
      {"[fe80::1]", "fe80::1", 0, "", ""},
      {"fe80::1", "fe80::1", 0, "", ""},
      {"[fe80::1]:445/Photos", "fe80::1", 445, "Photos", ""},
      {"nas//Photos", "nas", 0, "", "Photos"},
      {"smb", "smb", 0, "", ""},  // too short for the prefix to go
  };
  for (const Case& c : cases) {
    SMBAddr a = parseSMBAddr(c.in);
    EXPECT_EQ(a.host, c.host) << c.in;
    EXPECT_EQ(a.port, c.port) << c.in;
    EXPECT_EQ(a.share, c.share) << c.in;
    EXPECT_EQ(a.sub, c.sub) << c.in;
  }
}

TEST(SMBAddr, Refused) {
  for (const char* in : {"", "   ", "smb:", "smb://", "///", "user@nas", "user@nas/Photos", "my nas/Photos", ":445/x", "[]"}) {
    try {
      parseSMBAddr(in);
      ADD_FAILURE() << "accepted: " << in;
    } catch (const apiErr& e) {
      EXPECT_EQ(e.code, "smbBadAddr") << in;
    }
  }
}

TEST(SMBPublic, AddrAndNoPassword) {
  Mount m;
  m.ID = "abcdefg";
  m.Name = "NAS";
  m.Host = "fe80::1";
  m.Port = 4450;
  m.Share = "Photos/2020";
  m.Pass = "sealed-text";
  m.Remember = true;
  EXPECT_EQ(smbPublic(m)["addr"], "[fe80::1]:4450/Photos/2020");
  // Both values drop the port, and with it the brackets, which are there to keep an IPv6 host's
  // colons apart from the port's.
  for (int64_t port : {0, 445}) {
    m.Port = port;
    EXPECT_EQ(smbPublic(m)["addr"], "fe80::1/Photos/2020");
  }
  m.Host = "nas";
  m.Port = 139;
  m.Share = "";
  Json p = smbPublic(m);
  EXPECT_EQ(p["addr"], "nas:139");
  EXPECT_EQ(p["path"], "smb://abcdefg/");
  EXPECT_EQ(p["locked"], false) << "a guest folder needs no password";
  // Searching the whole dump finds the sealed text under any key, not just "pass".
  EXPECT_EQ(p.dump().find("sealed-text"), std::string::npos);
  EXPECT_FALSE(p.contains("pass"));
}

}  // namespace
}  // namespace th
