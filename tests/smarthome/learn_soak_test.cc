/*
 * Runs one learning attempt at full length against a fake hub that is given no code to send. It
 * checks that the attempt ends with irTimeout, not before its time, and that the connection was
 * kept alive meanwhile.
 */
#include <gtest/gtest.h>

#include "server/errors.h"
#include "smarthome/irremote.h"
#include "support/smartnet.h"
#include "support/tempdir.h"

namespace th {
namespace {

using test::SmartNet;

// The whole 30 s listening time of the learn route: heartbeats every 8 s, then irTimeout.
TEST(LearnSoak, ThirtySecondsWithHeartbeats) {
  std::string why;
  if (!SmartNet::available(&why)) GTEST_SKIP() << why;
  SmartNet net;
  test::DataDirFixture data;
  int h = net.addHost("10.77.0.30");
  test::LineProc hub(net.cmd(h, {"python3", test::supportFile("fake_tuya.py"), "--id", "hub1", "--bind", "10.77.0.30",
                                 "--hub", "new"}));
  std::string code;
  auto t0 = std::chrono::steady_clock::now();
  net.in(SmartNet::kServer, [&] {
    try {
      tuyaIRLearn("10.77.0.30", "hub1", "0123456789abcdef", std::chrono::seconds(30));
    } catch (const apiErr& e) {
      code = e.code;
    }
  });
  EXPECT_EQ(code, "irTimeout");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
  int beats = 0;
  // Command 9 is the heartbeat. The run is over by now, so the lines already printed are enough; a
  // fourth beat would fall at 32 s, after the end.
  for (auto& j : hub.drain(0)) beats += j.contains("cmd") && j["cmd"] == 9;
  EXPECT_EQ(beats, 3);  // at 8, 16 and 24 s
  EXPECT_NE(data.readFile("tarnhold.log").find("紅外線學習：30s 內沒有收到"), std::string::npos);
}

}  // namespace
}  // namespace th
