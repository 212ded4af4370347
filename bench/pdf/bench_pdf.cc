#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "files/pdftext.h"
#include "support/jspeer.h"
#include "support/pdfmake.h"
#include "support/tempdir.h"

using namespace th;

namespace {

double since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main() {
  if (!test::haveTool("pdftotext") || !test::haveTool("qpdf")) {
    std::printf("pdf: pdftotext or qpdf missing (scripts/deps.sh installs them)\n");
    return 0;
  }
  test::TempDir dir;
  auto t = std::chrono::steady_clock::now();
  if (test::runTool({"/usr/bin/python3", test::sourceDir() + "/tests/files/pdfcorpus.py", dir.path(), "36"}, 900000)
          .exitCode != 0) {
    std::printf("pdf: making the corpus failed (python3-reportlab missing?)\n");
    return 1;
  }
  std::printf("corpus made in %.1f s\n", since(t));
  struct File {
    std::string path, expect;
  };
  std::vector<File> files;
  std::ifstream manifest(dir.file("manifest.tsv"));
  for (std::string line; std::getline(manifest, line);) {
    size_t tab = line.find('\t');
    if (tab != std::string::npos) files.push_back({dir.file(line.substr(0, tab)), line.substr(tab + 1)});
  }
  double ours = 0, ref = 0;
  int readable = 0, agree = 0, empties = 0, emptyAgree = 0;
  uint64_t bytes = 0;
  for (int round = 0; round < 3; round++) {
    for (auto& f : files) {
      auto t0 = std::chrono::steady_clock::now();
      std::string text = pdfText(f.path, 1 << 20);
      ours += since(t0);
      t0 = std::chrono::steady_clock::now();
      auto poppler = test::popplerText(f.path);
      ref += since(t0);
      if (round) continue;
      bytes += text.size();
      if (f.expect == "empty") {
        empties++;
        emptyAgree += text.empty();
      } else if (poppler) {
        readable++;
        agree += test::squeezeSpace(text) == test::squeezeSpace(*poppler);
      }
    }
  }
  std::printf("pdf text of %zu files (3 rounds, %.1f KiB of text a round): ours %.3f s, pdftotext %.3f s\n",
              files.size(), bytes / 1024.0, ours, ref);
  std::printf("ratio ours/pdftotext: %.2f (target >= 1.0)\n", ref / ours);
  std::printf("text agrees with pdftotext: %d of %d readable files (%.1f %%); empty where it should be: %d of %d\n",
              agree, readable, readable ? 100.0 * agree / readable : 0.0, emptyAgree, empties);
  return 0;
}
