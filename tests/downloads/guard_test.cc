/*
 * Checks which addresses dlBlocked refuses, given as text and as the socket addresses a name
 * lookup returns. Its second argument says whether the job is the owner's, and true as the result
 * means refused. The first test sets out the rules case by case; the second passes getaddrinfo
 * results on, so both overloads are held to the same rules.
 */
#include <gtest/gtest.h>
#include <netdb.h>

#include <string>
#include <vector>

#include "downloads/guard.h"

namespace th {
namespace {

TEST(DlBlocked, RulesForEveryoneAndForGuests) {
  struct Case {
    std::string ip;
    bool guest, owner;  // refused for a guest's job, for the owner's job
  } cases[] = {
      {"127.0.0.1", true, true},        {"127.8.9.10", true, true},     {"::1", true, true},
      {"0.0.0.0", true, true},          {"::", true, true},             {"0.1.2.3", true, true},
      {"169.254.1.1", true, true},      {"fe80::1", true, true},        {"224.0.0.1", true, true},
      {"239.255.255.250", true, true},  {"ff02::1", true, true},        {"ff0e::1", true, true},
      {"::ffff:127.0.0.1", true, true}, {"::ffff:169.254.9.9", true, true}, {"::ffff:0.0.0.1", true, true},
      {"10.1.1.1", true, false},        {"172.16.0.1", true, false},    {"172.31.255.255", true, false},
      {"192.168.1.10", true, false},    {"100.64.0.1", true, false},    {"100.127.255.255", true, false},
      {"fd00::1", true, false},         {"fc00::1", true, false},       {"::ffff:192.168.1.10", true, false},
      {"::ffff:10.0.0.1", true, false}, {"::ffff:100.64.0.1", true, false},
      {"198.51.100.10", false, false},  {"2001:db8::1", false, false},  {"172.32.0.1", false, false},
      {"100.128.0.1", false, false},    {"192.169.0.1", false, false},  {"fe00::1", false, false},
      {"::ffff:198.51.100.10", false, false},
      {"not an address", true, true},   {"", true, true},
  };
  for (auto& c : cases) {
    EXPECT_EQ(dlBlocked(c.ip, false), c.guest) << c.ip;
    EXPECT_EQ(dlBlocked(c.ip, true), c.owner) << c.ip;
  }
}

// The dialer checks every address a name resolves to, in the form the resolver gives it.
TEST(DlBlocked, ResolvedAddressesOfNames) {
  struct Case {
    std::string host;
    bool owner;  // whether the owner's job is refused too
  } cases[] = {{"localhost", true}, {"127.0.0.1", true}, {"::ffff:192.168.1.10", false}, {"10.0.0.8", false},
               {"198.51.100.10", false}};
  for (auto& c : cases) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    // The port is parsed as a number, so the lookup needs no services database.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* res = nullptr;
    ASSERT_EQ(getaddrinfo(c.host.c_str(), "80", &hints, &res), 0) << c.host;
    int n = 0;
    for (addrinfo* p = res; p; p = p->ai_next, ++n) {
      bool publicAddr = c.host == "198.51.100.10";
      EXPECT_EQ(dlBlocked(p->ai_addr, false), !publicAddr) << c.host;
      EXPECT_EQ(dlBlocked(p->ai_addr, true), c.owner) << c.host;
    }
    freeaddrinfo(res);
    // Without this an empty result would pass, since the loop would have checked nothing.
    EXPECT_GT(n, 0) << c.host;
  }
  // An address that is neither IPv4 nor IPv6 is refused even to the owner, as is a null pointer.
  sockaddr unix{};
  unix.sa_family = AF_UNIX;
  EXPECT_TRUE(dlBlocked(&unix, true));
  EXPECT_TRUE(dlBlocked(static_cast<const sockaddr*>(nullptr), true));
}

}  // namespace
}  // namespace th
