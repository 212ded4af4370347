#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "goal.h"
#include "storage/smb/client.h"
#include "support/netns.h"
#include "support/smbserver.h"

using namespace th;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int64_t kMiB = 1 << 20;

void makeFile(const std::string& path, int64_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  std::vector<char> buf(kMiB);
  for (size_t i = 0; i < buf.size(); i++) buf[i] = char(i * 131 + 7);
  for (int64_t done = 0; done < size; done += kMiB) (void)!::write(fd, buf.data(), buf.size());
  ::close(fd);
}

double oursRead(const smb::Creds& c, const std::vector<std::string>& names, int64_t each) {
  auto s = smb::Server::login(c, std::chrono::seconds(15));
  auto t0 = Clock::now();
  std::vector<std::thread> ts;
  for (const std::string& n : names)
    ts.emplace_back([&, n] {
      auto f = s->open("photos", n, smb::Open::read);
      std::vector<char> buf(kMiB);
      int64_t got = 0, r;
      while ((r = f->read(buf.data(), kMiB)) > 0) got += r;
      if (got != each) std::printf("  short read of %s: %lld\n", n.c_str(), (long long)got);
    });
  for (auto& t : ts) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  s->logoff();
  return double(each) * double(names.size()) / kMiB / secs;
}

double refRead(const test::SmbServer& srv, const std::vector<std::string>& names, int64_t each) {
  auto t0 = Clock::now();
  std::vector<std::thread> ts;
  for (const std::string& n : names)
    ts.emplace_back([&, n] {
      std::string out;
      srv.runTool({"smbclient", "//127.0.0.1/photos", "-p", std::to_string(srv.port()), "-U", "alice%secret1", "-c",
                   "get " + n + " /dev/null"},
                  &out);
    });
  for (auto& t : ts) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  return double(each) * double(names.size()) / kMiB / secs;
}

}  // namespace

int main() {
  std::string why;
  if (!test::isolatedNetns(&why, {"smbd", "smbclient"})) {
    std::printf("bench_smb: skipped (%s)\n", why.c_str());
    return 0;
  }
  test::SmbServer srv(4450);
  srv.addUser("alice", "secret1");
  srv.start();
  makeFile(srv.shareDir("photos") + "/big", 1024 * kMiB);
  std::vector<std::string> eight;
  for (int i = 0; i < 8; i++) {
    eight.push_back("f" + std::to_string(i));
    makeFile(srv.shareDir("photos") + "/" + eight.back(), 128 * kMiB);
  }
  smb::Creds c{"127.0.0.1", 4450, "alice", "secret1", ""};
  double ref1 = refRead(srv, {"big"}, 1024 * kMiB), ours1 = oursRead(c, {"big"}, 1024 * kMiB);
  std::printf("1 GiB in 1 MiB reads: ours %.0f MB/s, smbclient %.0f MB/s, ratio %.2f (goal >= 1.0)\n", ours1, ref1,
              ours1 / ref1);
  bench::goal(ours1 / ref1 >= 1.0, "one large file at least as fast as smbclient");
  double ref8 = refRead(srv, eight, 128 * kMiB), ours8 = oursRead(c, eight, 128 * kMiB);
  std::printf("8 readers of 8 files: ours %.0f MB/s, smbclient x8 %.0f MB/s, ratio %.2f (goal >= 1.0)\n", ours8, ref8,
              ours8 / ref8);
  bench::goal(ours8 / ref8 >= 1.0, "eight readers at least as fast as eight smbclient processes");
  return bench::goalStatus();
}
