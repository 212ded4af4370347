#pragma once
// The index the captioning benchmarks walk: n entries spread over `roots`, six in ten photos,
// a video, a PDF, a text file and a sound in every ten, two in five captioned already, one in
// seventeen tried before; with `docText`, the PDF and the text file carry a short excerpt.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "files/index.h"

namespace th::bench {

inline void fillCaptionIndex(const std::vector<std::string>& roots, int n, bool docText) {
  idxResetForTest();
  idxLoad();
  const char* kinds[] = {"image", "image", "image", "image", "image", "image", "video", "pdf", "file", "audio"};
  const char* exts[] = {".jpg", ".jpg", ".heic", ".jpg", ".png", ".jpg", ".mp4", ".pdf", ".txt", ".m4a"};
  const std::string text = "Invoice for the repair of the kitchen window, due at the end of the month.";
  std::unique_lock l(idx().mu);
  for (int i = 0; i < n; ++i) {
    auto e = std::make_shared<IdxEntry>();
    const std::string& root = roots[size_t(i) % roots.size()];
    e->Name = "IMG_" + std::to_string(100000 + i) + exts[i % 10];
    e->Path = root + "/" + std::to_string(2015 + i % 10) + "/" + std::to_string(1 + i / 10 % 12) + "/" + e->Name;
    e->Kind = kinds[i % 10];
    e->MTime = 1'600'000'000 + i;
    if (i % 3 == 0) e->Taken = 1'500'000'000 + i;
    if (docText && (i % 10 == 7 || i % 10 == 8)) e->Text = text;
    if (i % 5 < 2) e->Caption = "a caption";
    if (i % 17 == 0) e->CapTry = 1'700'000'000;
    idx().entries.emplace(e->Path, std::move(e));
  }
}

}  // namespace th::bench
