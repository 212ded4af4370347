/*
 * Checks the machine status route: the shape of its answer, values that stay null until the
 * background sampler has run twice, the refusal of members, and the disk list. The first test
 * polls the live server until samples arrive. The second runs the server in a private mount
 * namespace, so the listed disks are known in advance.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "base/json.h"
#include "support/household.h"
#include "support/mntns.h"
#include "support/wait.h"

namespace th::test {
namespace {

class SysinfoRoute : public Household {};

TEST_F(SysinfoRoute, SamplesArriveAfterTwoPassesAndMembersAreRefused) {
  // Taken before start(), so the span up to the answer is at least the age of the process. Below
  // 1900 ms the second pass cannot have happened; a slow machine that needs 2500 ms skips the null
  // checks.
  const auto spawned = std::chrono::steady_clock::now();
  start();
  Response r = own.c->get("/rapi/admin/sysinfo");
  const auto answered = std::chrono::steady_clock::now();
  ASSERT_EQ(r.status, 200) << r.body;
  Json j = parseJson(r.body);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  // Comparing vectors pins the order of the keys as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"cpu", "mem", "disks", "physical", "diskBusy", "temps", "uptimeSec", "os",
                                            "pc", "version", "ffmpeg"}));
  // The sampler's second pass comes 2 s after its first, which runs after the process started.
  if (answered - spawned < std::chrono::milliseconds(1900)) {
    EXPECT_TRUE(j["cpu"]["load"].is_null()) << r.body;
    EXPECT_TRUE(j["diskBusy"].is_null()) << r.body;
  }
  EXPECT_EQ(j["disks"][0]["label"], "系統");
  EXPECT_EQ(j["physical"], Json::array());
  EXPECT_TRUE(j["temps"].is_array());
  EXPECT_GT(j["mem"]["total"].get<uint64_t>(), 0u);
  EXPECT_GE(j["cpu"]["threads"].get<int>(), 1);
  EXPECT_TRUE(j["ffmpeg"].is_boolean());

  // Declared outside the lambda so that a timeout can print the last answer.
  Json later;
  EXPECT_TRUE(eventually([&] {
    later = parseJson(own.c->postJSON("/rapi/admin/sysinfo", "").body);
    if (!later["cpu"]["load"].is_null() && !later["diskBusy"].is_null()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return false;
  })) << later.dump();
  EXPECT_GE(later["cpu"]["load"].get<int64_t>(), 0);
  EXPECT_LE(later["cpu"]["load"].get<int64_t>(), 100);
  EXPECT_GE(later["diskBusy"].get<int64_t>(), 0);
  EXPECT_LE(later["diskBusy"].get<int64_t>(), 100);

  Response m = amy.c->get("/rapi/admin/sysinfo");
  EXPECT_EQ(m.status, 403);
  EXPECT_EQ(parseJson(m.body)["error"], "E:adminOnly:");
}

// The volumes as a server in its own mount namespace sees them: an ext4 disk at
// "/media/My Disk" and a tmpfs at /mnt/x (tmpfs over /media and /mnt keeps the machine's own
// folders untouched).
TEST_F(SysinfoRoute, MountedDiskIsListedWithItsSize) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for scripts/mntns-run";
  // Parents come before the mounts inside them, since a tmpfs placed over /media later would hide
  // the disk.
  MountNsBin ns({"--tmpfs", "/media=1M", "--ext4", "/media/My Disk=16M", "--tmpfs", "/mnt=1M", "--tmpfs",
                 "/mnt/x=1M"});
  ASSERT_TRUE(ns.ok());
  start();
  Json j = parseJson(own.c->get("/rapi/admin/sysinfo").body);
  // Points into j, and stays null when the disk is not listed.
  const Json* disk = nullptr;
  for (auto& d : j["disks"]) {
    EXPECT_NE(d["path"], "/mnt/x");
    EXPECT_NE(d["path"], "/mnt");
    if (d["path"] == "/media/My Disk") disk = &d;
  }
  ASSERT_NE(disk, nullptr) << j["disks"].dump();
  EXPECT_EQ((*disk)["name"], "/media/My Disk");
  EXPECT_EQ((*disk)["label"], "My Disk");
  EXPECT_EQ((*disk)["removable"], true);
  const uint64_t total = (*disk)["total"], free = (*disk)["free"];
  // The file system's own structures take part of the 16 MiB image, so the size is checked as a
  // range, from 8 to 16 MiB.
  EXPECT_GT(total, 8u << 20);
  EXPECT_LE(total, 16u << 20);
  EXPECT_GT(free, 0u);
  EXPECT_LE(free, total);
}

}  // namespace
}  // namespace th::test
