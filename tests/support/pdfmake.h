#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A tiny PDF writer for tests: objects in the order given, an optional cross-reference
// table and a trailer.
namespace th::test {

// zlib-compressed bytes (level 9).
std::string deflateBytes(std::string_view data);

class PdfMaker {
 public:
  // "n 0 obj value endobj".
  PdfMaker& obj(int n, std::string_view value);
  // A stream object: `dict` holds its entries without Length; the data goes through
  // `streamHook` (when set) before it is written.
  PdfMaker& stream(int n, std::string_view dict, std::string_view data);
  // Called with (object number, data) for every stream; its answer is written instead.
  std::function<std::string(int, std::string_view)> streamHook;
  // The file: header, objects, a cross-reference table (when `xref`) and the trailer.
  std::string str(std::string_view trailer = "/Root 1 0 R", bool xref = true) const;

 private:
  std::vector<std::pair<int, std::string>> objs_;
};

// A document whose pages show the given content streams (Flate-compressed when `flate`),
// with Helvetica as font F1: catalog 1, page tree 2, font 3, then a page and its contents
// per entry.
std::string textPdf(const std::vector<std::string>& contents, bool flate = true);

// Runs a program found on the PATH with its standard output captured (standard error is
// dropped); killed after `timeoutMs`. exitCode is -1 when it could not run or was killed.
struct ToolRun {
  int exitCode = -1;
  std::string out;
};
ToolRun runTool(const std::vector<std::string>& argv, int timeoutMs = 120000);
// True when the program is on the PATH.
bool haveTool(const std::string& name);
// The text of pdftotext -l 30 -enc UTF-8, or nullopt when it fails.
std::optional<std::string> popplerText(const std::string& path);

}  // namespace th::test
