// PDF text of a generated corpus: pdfText in this process against one pdftotext process per file.
// Most of a small file's pdftotext time is the process's start, so the start (pdftotext on a
// one-page empty PDF, the median of several runs) is also taken off the reference per file and
// the ratio of the work alone printed beside the whole one.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "files/pdftext.h"
#include "support/jspeer.h"
#include "support/pdfmake.h"
#include "support/tempdir.h"
#include "goal.h"

using namespace th;

namespace {

double since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// A valid one-page PDF with nothing on its page.
std::string emptyPagePdf() {
  // An object's number is its place in this list plus one, so the order matters: the catalog must
  // stay first, because the trailer names object 1 as the root, and the references 2 0 R and 3 0 R
  // point at the second and third entries.
  std::vector<std::string> objs = {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                   "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>"};
  std::string out = "%PDF-1.4\n";
  std::vector<size_t> at;
  for (size_t i = 0; i < objs.size(); i++) {
    // The offset is taken before the object is appended, because the table must point at the first
    // byte of "N 0 obj". Object 1 starts at 9, the length of the header line with its newline.
    at.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objs[i] + "\nendobj\n";
  }
  size_t xref = out.size();
  // The table counts one entry more than there are objects, 4 for these 3, since entry 0 is the
  // head of the free list.
  out += "xref\n0 " + std::to_string(objs.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t o : at) {
    char line[32];
    // A PDF cross-reference entry is exactly 20 bytes, so the zero padding and the space before
    // the newline must stay; offset 9 becomes "0000000009 00000 n ".
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(objs.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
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
    // Only the first tab splits the line into a file name and its expectation; a line without a
    // tab is skipped.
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
      // Rounds 1 and 2 only add to the times, so the byte and agreement counts stay those of one
      // round.
      if (round) continue;
      bytes += text.size();
      if (f.expect == "empty") {
        empties++;
        emptyAgree += text.empty();
      } else if (poppler) {
        // A file that pdftotext could not read is left out of the agreement, though its time is
        // already in ref.
        readable++;
        agree += test::squeezeSpace(text) == test::squeezeSpace(*poppler);
      }
    }
  }
  std::ofstream(dir.file("empty-page.pdf"), std::ios::binary) << emptyPagePdf();
  std::vector<double> starts;
  for (int i = 0; i < 15; i++) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = test::popplerText(dir.file("empty-page.pdf"));
    // Stored before the check, so the median below has an element even when the first run fails.
    starts.push_back(since(t0));
    if (!r) {
      std::printf("pdf: pdftotext failed on the empty page\n");
      break;
    }
  }
  std::sort(starts.begin(), starts.end());
  const double start = starts[starts.size() / 2];
  // The factor must match the number of rounds above, because ref holds one process start per file
  // and round: 10 files would make 30 starts.
  const double runs = 3.0 * double(files.size());
  // The floor keeps the result positive when the estimated starts add up to more than the measured
  // total.
  const double work = std::max(ref - start * runs, 1e-6);
  std::printf("pdf text of %zu files (3 rounds, %.1f KiB of text a round): ours %.3f s, pdftotext %.3f s\n",
              files.size(), bytes / 1024.0, ours, ref);
  // Reference time over ours, so above 1 means ours is faster: 2 s against 0.5 s prints 4.00.
  std::printf("ratio ours/pdftotext, speed: %.2f (target >= 1.0)\n", ref / ours);
  th::bench::goal(ref / ours >= 1.0, "pdf text speed >= pdftotext");
  std::printf("pdftotext's start (one-page empty PDF, median of %zu): %.2f ms; pdftotext less its start on %.0f runs: "
              "%.3f s; ratio of the work alone ours/pdftotext, speed: %.2f\n",
              starts.size(), start * 1000, runs, work, work / ours);
  std::printf("text agrees with pdftotext: %d of %d readable files (%.1f %%); empty where it should be: %d of %d\n",
              agree, readable, readable ? 100.0 * agree / readable : 0.0, emptyAgree, empties);
  return th::bench::goalStatus();
}
