// Document previews against the real server over loopback: the first conversion of a 20-page
// DOCX (as=prep, which also makes the private profile) against `soffice --headless
// --convert-to pdf` run directly on the same file with a fresh profile of its own, in the same
// run (target <= 1.1); then a second document each way, both profiles warm. Last, a cached
// as=doc against /rapi/raw of the same PDF, which is a plain file send.
// Usage: bench_preview [path of the tarnhold binary]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/http/http.h"
#include "support/bench.h"
#include "support/pdfmake.h"
#include "goal.h"

using namespace th;
using namespace th::test;
namespace fs = std::filesystem;

namespace {

bool sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// A DOCX of `pages` pages of Chinese and English paragraphs, one page break between pages.
bool makeDocx(const std::string& path, int pages) {
  return sh("/usr/bin/python3 -c 'import sys, docx\n"
            "d = docx.Document()\n"
            "for p in range(int(sys.argv[2])):\n"
            "    d.add_heading(\"第 %d 頁 Page %d\" % (p + 1, p + 1), 1)\n"
            "    for k in range(12):\n"
            "        d.add_paragraph(\"家庭保險合約的第 %d 條：保險人依本契約的約定負擔賠償責任。 The insurer pays as agreed, clause %d.\" % (k + 1, k + 1))\n"
            "    if p + 1 < int(sys.argv[2]):\n"
            "        d.add_page_break()\n"
            "d.save(sys.argv[1])' '" +
            path + "' " + std::to_string(pages));
}

// soffice on its own, as a person would run it, with a profile of its own under `home`.
double direct(const std::string& home, const std::string& src, const std::string& out) {
  fs::create_directories(out);
  auto t = std::chrono::steady_clock::now();
  sh("HOME='" + home + "' soffice --headless --convert-to pdf --outdir '" + out + "' '" + src + "' >/dev/null 2>&1");
  return secondsSince(t);
}

double prep(Client& c, const std::string& path) {
  auto t = std::chrono::steady_clock::now();
  Response r = c.get("/rapi/preview?as=prep&path=" + http::queryEscape(path));
  double s = secondsSince(t);
  if (r.status != 200) std::fprintf(stderr, "prep failed: %ld %s\n", r.status, r.body.c_str());
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) setenv("TH_BIN", argv[1], 1);
  TempDir tmp;
  const std::string data = tmp.path() + "/data", root = tmp.path() + "/owner";
  fs::create_directories(data);
  fs::create_directories(root);
  if (!makeDocx(root + "/a.docx", 20) || !makeDocx(root + "/b.docx", 20)) {
    std::fprintf(stderr, "python3-docx is needed\n");
    return 1;
  }
  Client http;
  http.timeoutMs = 600000;
  auto srv = startOwnerServer(data, tmp.path(), root, http);
  sh("soffice --version >/dev/null 2>&1");  // the program's files in the page cache for both

  const double ref1 = direct(tmp.path() + "/home", root + "/a.docx", tmp.path() + "/out1");
  const double ours1 = prep(http, root + "/a.docx");
  const double ref2 = direct(tmp.path() + "/home", root + "/b.docx", tmp.path() + "/out2");
  const double ours2 = prep(http, root + "/b.docx");
  std::printf("preview: 20-page DOCX, first conversion %.2f s, soffice directly %.2f s: %.2fx (target <= 1.1)\n", ours1,
              ref1, ours1 / ref1);
  th::bench::goal(ours1 <= 1.1 * ref1, "first preview <= 1.1x soffice");
  std::printf("  second document, both profiles warm: %.2f s against %.2f s: %.2fx\n", ours2, ref2, ours2 / ref2);

  // The cached rendering and the same bytes as a plain file.
  fs::copy_file(tmp.path() + "/out1/a.pdf", root + "/plain.pdf");
  const int n = 300;
  auto timeGets = [&](const std::string& url) {
    auto t = std::chrono::steady_clock::now();
    size_t bytes = 0;
    for (int i = 0; i < n; i++) bytes += http.get(url).body.size();
    return std::make_pair(secondsSince(t), bytes / n);
  };
  auto cached = timeGets("/rapi/preview?as=doc&path=" + http::queryEscape(root + "/a.docx"));
  auto plain = timeGets("/rapi/raw?path=" + http::queryEscape(root + "/plain.pdf"));
  std::printf("  cached as=doc: %.2f ms per request (%zu bytes), /rapi/raw of the PDF %.2f ms (%zu bytes): %.2fx\n",
              cached.first * 1000 / n, cached.second, plain.first * 1000 / n, plain.second, cached.first / plain.first);
  return th::bench::goalStatus();
}
