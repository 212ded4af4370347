/*
 * Checks how UdpSocket sets up a socket it takes over (buffers, mark, GRO) and how coalesced
 * datagrams travel from one read up to the connection. Environment variables and a kernel version
 * probe steer the setup through process-wide settings, so a case changes them and reloads before
 * it builds its socket. The socket cases send in one call and poll for the result; the endpoint
 * cases run a real connection over loopback.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/quic/debug.h"
#include "base/quic/endpoint.h"
#include "base/quic/socket.h"
#include "quic/conntest.h"
#include "quic/testkey.h"

#ifndef UDP_GRO
#define UDP_GRO 104
#endif

using namespace th;
using namespace th::quic;
using namespace std::chrono_literals;

namespace {

int opt(int fd, int level, int name) {
  // Stays -1 if getsockopt fails, so an unknown option counts as off in a `> 0` check.
  int v = -1;
  socklen_t l = sizeof(v);
  getsockopt(fd, level, name, &v, &l);
  return v;
}

// Sets (or with nullptr clears) a variable and reads the process settings again.
struct EnvCase {
  // The reload must follow the change, and the object must be declared before the socket it is
  // meant to affect.
  EnvCase(const char* name, const char* value) : name_(name) {
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
    reloadProcessSettings();
  }
  // The variable is unset, not put back to a value it had before.
  ~EnvCase() {
    unsetenv(name_);
    reloadProcessSettings();
  }
  const char* name_;
};

struct Lines {
  // Lines may be logged from other threads, so both lists are used under this lock.
  std::mutex mu;
  std::vector<std::string> debug, warnings;
  Lines() {
    setDebugSink([this](const std::string& l) {
      std::lock_guard g(mu);
      debug.push_back(l);
    });
    setWarningHook([this](const std::string& l) {
      std::lock_guard g(mu);
      warnings.push_back(l);
    });
  }
  // The hooks hold `this`, so they are removed before the object goes away.
  ~Lines() {
    setDebugSink(nullptr);
    setWarningHook(nullptr);
  }
  bool hasDebug(const std::string& needle) {
    std::lock_guard g(mu);
    for (auto& l : debug)
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }
};

// Sends `n` equal datagrams of `size` bytes to `port` in one GSO write.
void sendBatch(uint16_t port, int n, int size) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  UdpSocket s(fd);
  std::string data(size_t(n * size), '\x40');
  // The segment size has the data cut into n datagrams. A failed ASSERT leaves just this helper;
  // the caller goes on.
  ASSERT_EQ(s.send(reinterpret_cast<sockaddr*>(&to), sizeof(to), reinterpret_cast<const uint8_t*>(data.data()),
                   data.size(), size_t(size), 0),
            0);
}

uint16_t portOf(const UdpSocket& s) { return ntohs(reinterpret_cast<const sockaddr_in&>(s.localAddr()).sin_port); }

ReceivedPacket readOne(UdpSocket& s) {
  ReceivedPacket p;
  int err = 0;
  // Polls up to 2000 times with a millisecond between tries, so for two seconds or a little more.
  // Callers check for a null buffer afterwards and release the one they get.
  for (int i = 0; i < 2000 && !s.read(p, err); i++) std::this_thread::sleep_for(1ms);
  return p;
}

}  // namespace

TEST(QuicSocket, TakeOverAsRootSetsBuffersAndMark) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  UdpSocket s(test::loopbackUdpSocket(SOCK_NONBLOCK));
  // Linux reports twice the size that was set, hence a lower bound and not an exact value.
  EXPECT_GE(opt(s.fd(), SOL_SOCKET, SO_RCVBUF), 32 << 20);
  EXPECT_GE(opt(s.fd(), SOL_SOCKET, SO_SNDBUF), 32 << 20);
  EXPECT_EQ(opt(s.fd(), SOL_SOCKET, SO_MARK), 10000);
}

TEST(QuicSocket, MarkVariable) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  struct Case {
    const char* value;
    int mark;
  } cases[] = {{"0", 0}, {"abc", 10000}, {"", 10000}, {nullptr, 10000}, {"77", 77}, {"12x", 10000}};
  // Text that is not wholly a number falls back to 10000, so "12x" does not become 12. "0" is a
  // value of its own and leaves the mark at 0.
  for (auto& c : cases) {
    EnvCase e("QUIC_SO_MARK", c.value);
    UdpSocket s(test::loopbackUdpSocket(SOCK_NONBLOCK));
    EXPECT_EQ(opt(s.fd(), SOL_SOCKET, SO_MARK), c.mark) << (c.value ? c.value : "(unset)");
  }
}

TEST(QuicSocket, GroSwitchAndReceiveBuffers) {
  struct Case {
    const char* disable;
    int kernel;
    bool gro;
  } cases[] = {{nullptr, 6, true}, {"1", 6, false}, {"true", 6, false}, {"0", 6, true}, {"yes", 6, true}, {nullptr, 4, false}};
  for (auto& c : cases) {
    // The probe goes in before EnvCase, whose constructor reloads the settings.
    setKernelMajorProbe([k = c.kernel] { return k; });
    EnvCase e("QUIC_DISABLE_GRO", c.disable);
    UdpSocket s(test::loopbackUdpSocket(SOCK_NONBLOCK));
    EXPECT_EQ(s.rxGRO(), c.gro) << (c.disable ? c.disable : "(unset)") << " kernel " << c.kernel;
    EXPECT_EQ(opt(s.fd(), IPPROTO_UDP, UDP_GRO) > 0, c.gro);
    sendBatch(portOf(s), 1, 100);
    ReceivedPacket p = readOne(s);
    ASSERT_NE(p.buffer, nullptr);
    // With GRO one read can return many datagrams and needs a 64 KiB buffer; without it a small
    // one holds the single packet.
    EXPECT_EQ(p.buffer->pool, c.gro ? &largePool() : &smallPool());
    EXPECT_EQ(p.buffer->cap, c.gro ? 65536u : 1452u);
    // A lone datagram carries segment size 0 even with GRO on.
    EXPECT_EQ(p.groSize, 0u);
    release(p.buffer);
  }
  setKernelMajorProbe(nullptr);
  // The last EnvCase reloaded while the fake probe was still in place, so the settings are read
  // once more after its removal.
  reloadProcessSettings();
}

TEST(QuicSocket, CoalescedReceiveCarriesItsSegmentSize) {
  UdpSocket s(test::loopbackUdpSocket(SOCK_NONBLOCK));
  if (!s.rxGRO()) GTEST_SKIP() << "no UDP GRO here";
  sendBatch(portOf(s), 5, 1200);
  ReceivedPacket p = readOne(s);
  ASSERT_NE(p.buffer, nullptr);
  // Five datagrams of 1200 bytes come back from one read as 6000 bytes.
  EXPECT_EQ(p.len, 6000u);
  EXPECT_EQ(p.groSize, 1200u);
  release(p.buffer);
}

TEST(QuicSocket, CoalescedBuffersReachTheirConnectionWhole) {
  test::TestHostKey ka, kb;
  auto a = Endpoint::listen("127.0.0.1", 0, sharedConfig(), test::testIdentity(ka));
  auto b = Endpoint::listen("127.0.0.1", 0, sharedConfig(), test::testIdentity(kb));
  if (!b->stats().rxGRO || !a->stats().txGSO) GTEST_SKIP() << "no UDP GRO/GSO here";
  ConnPtr server;
  std::thread t([&] { server = b->accept(Context::withTimeout(Context::background(), 20s)); });
  auto ctx = Context::withTimeout(Context::background(), 20s);
  auto c = a->dial(ctx, "127.0.0.1", b->port(), kb.id());
  t.join();
  auto st = c->openStream(ctx);
  // Writing gets its own thread because write can block until the reader takes data; 8 MiB written
  // and read on one thread could wait on itself.
  std::thread w([&] {
    st->write(ctx, std::string(8 << 20, 'd'));
    st->closeWrite();
  });
  auto r = server->acceptStream(ctx);
  char buf[65536];
  size_t total = 0;
  for (size_t n; (n = r->read(ctx, buf, sizeof(buf))) > 0;) total += n;
  w.join();
  EXPECT_EQ(total, 8u << 20);
  auto bs = b->stats(), as = a->stats();
  EXPECT_GT(server->groBuffersReceived(), 0u) << "datagrams " << bs.datagrams << " packets " << bs.packets << " calls "
                                              << bs.receiveCalls << " copied " << bs.copiedGRO << " sent "
                                              << as.packetsSent << " in " << as.sendCalls;
  EXPECT_GT(b->stats().sharedGRO, 0u);
  EXPECT_EQ(server->packetsDropped(), 0u);
  // Far fewer receive calls than packets.
  EXPECT_LT(double(b->stats().receiveCalls), 0.5 * double(b->stats().packets));
}

// Without CAP_NET_ADMIN (and CAP_NET_RAW) the buffers stay small, the mark is refused, and
// the connection carries traffic all the same. Runs itself again under setpriv.
TEST(QuicSocket, UnprivilegedTakeOverWarnsOnceAndWorks) {
  // The variable marks the second run, which skips this block and does the real checks.
  if (!std::getenv("TH_QUIC_UNPRIVILEGED")) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to drop the capability";
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    ASSERT_GT(n, 0);
    // readlink adds no terminator, hence the byte spared above.
    self[n] = 0;
    pid_t pid = fork();
    if (pid == 0) {
      setenv("TH_QUIC_UNPRIVILEGED", "1", 1);
      // When root calls exec, the inheritable and bounding sets decide what it is granted again,
      // so the capabilities must leave both.
      execlp("setpriv", "setpriv", "--bounding-set=-net_admin,-net_raw", "--inh-caps=-net_admin,-net_raw",
             self, "--gtest_filter=QuicSocket.UnprivilegedTakeOverWarnsOnceAndWorks", nullptr);
      // Reached when exec fails. _exit skips the exit handlers copied from the parent, and 127
      // fails its status check.
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the unprivileged run failed";
    return;
  }
  Lines lines;
  // The warning is given once until reset, so the two endpoints below must produce exactly one
  // between them.
  resetBufferWarning();
  test::TestHostKey ka, kb;
  auto a = Endpoint::listen("127.0.0.1", 0, sharedConfig(), test::testIdentity(ka));
  auto b = Endpoint::listen("127.0.0.1", 0, sharedConfig(), test::testIdentity(kb));
  EXPECT_LT(opt(a->socketFd(), SOL_SOCKET, SO_RCVBUF), 32 << 20);
  EXPECT_NE(opt(a->socketFd(), SOL_SOCKET, SO_MARK), 10000);
  {
    // The block frees the lock before hasDebug takes it; one thread must not lock a std::mutex
    // twice.
    std::lock_guard g(lines.mu);
    ASSERT_EQ(lines.warnings.size(), 1u);
    EXPECT_NE(lines.warnings[0].find("receive buffer size (was: "), std::string::npos) << lines.warnings[0];
    EXPECT_NE(lines.warnings[0].find("send buffer size"), std::string::npos) << lines.warnings[0];
    // 32768 kiB is the same 32 << 20 bytes that the privileged case reaches.
    EXPECT_NE(lines.warnings[0].find("wanted: 32768 kiB"), std::string::npos) << lines.warnings[0];
  }
  EXPECT_TRUE(lines.hasDebug("Failed to set socket mark 10000: Operation not permitted"));
  ConnPtr server;
  std::thread t([&] { server = b->accept(Context::withTimeout(Context::background(), 20s)); });
  auto ctx = Context::withTimeout(Context::background(), 20s);
  auto c = a->dial(ctx, "127.0.0.1", b->port(), kb.id());
  t.join();
  auto s = c->openStream(ctx);
  s->write(ctx, "still works");
  s->closeWrite();
  auto r = server->acceptStream(ctx);
  char buf[32];
  // "still works" is 11 characters.
  EXPECT_EQ(r->read(ctx, buf, sizeof(buf)), 11u);
}
