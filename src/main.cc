#include <cstdio>
#include <string>

#include "server/config.h"
#include "server/version.h"

int main(int argc, char** argv) {
  th::startValuesInit();
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "version") {
    std::printf("Tarnhold NAS %s\n", th::Version().c_str());
    return 0;
  }
  std::fprintf(stderr, "不認得的指令：%s（可用：run、pair、install、uninstall、version）\n", cmd.c_str());
  return 1;
}
