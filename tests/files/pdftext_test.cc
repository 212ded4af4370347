/*
 * Tests the way from page content to UTF-8 text: text operators, fonts with their code maps,
 * string conversions, and then pdfText() on whole files with its limits on bytes, pages, time and
 * memory. The narrower tests hand content and a font dictionary straight to pdfContentText(),
 * while the others write a file into a temporary directory and pass its path. The deadline test
 * swaps the process-wide clock and puts it back before it compares results. The memory test
 * measures the whole process through /proc, so what it holds in memory itself counts too.
 */
#include "files/pdftext.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>

#include "base/clock.h"
#include "server/config.h"
#include "support/pdfmake.h"
#include "support/tempdir.h"

using namespace th;
using th::test::deflateBytes;
using th::test::PdfMaker;
using th::test::textPdf;

namespace {

// The text of one page's content with no fonts (Latin-1).
std::string contentText(std::string_view content, size_t limit = 1 << 20) {
  pdfDoc d("");
  std::string out;
  pdfContentText(d, content, "", out, limit);
  return out;
}

std::string writeTemp(const test::TempDir& dir, const std::string& name, const std::string& bytes) {
  std::string p = dir.file(name);
  // The temporary stream closes at the end of this statement, so the file is complete when its
  // path is returned.
  std::ofstream(p, std::ios::binary) << bytes;
  return p;
}

bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    // The lead byte gives the length: 0xC3 >> 5 is 6, two bytes; 0xE9 >> 4 is 14, three bytes. A
    // stray continuation byte matches no pattern and gives 0, which fails below.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (!n || i + n > s.size()) return false;
    for (size_t k = 1; k < n; k++)
      if (((unsigned char)s[i + k] >> 6) != 2) return false;
    i += n;
  }
  return true;
}

// Peak resident memory of this process in bytes, and a reset of that peak to the current size.
uint64_t peakRSS() {
  std::ifstream f("/proc/self/status");
  std::string line;
  // The VmHWM line counts in units of 1024 bytes. If there is no such line the result is 0.
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}
void resetPeakRSS() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace

// In TJ a shift of -200 keeps "Hel" and "lo" together and -250.5 puts a space between them. A Td
// that moves vertically starts a new line; one that moves only sideways adds nothing.
TEST(PdfContent, Operators) {
  // ActualText takes the place of what is shown up to its matching EMC, and the outer one wins
  // when two are nested. A line move inside still counts, after the replacement: "ab", newline,
  // "Z". An EMC without a partner is ignored.
  struct Case {
    std::string content, text;
  } cases[] = {
      {"[(Hel) -300 (lo)] TJ", "Hel lo"},
      {"[(Hel) -200 (lo)] TJ", "Hello"},
      {"[(Hel) -250.5 <6C6F>] TJ", "Hel lo"},
      {"(A) Tj 0 -14 Td (B) Tj", "A\nB"},
      {"(A) Tj 20 0 Td (B) Tj", "AB"},
      {"(A) Tj 0 -14 TD (B) Tj T* (C) Tj", "A\nB\nC"},
      {"BT (A) Tj ET BT 1 0 0 1 5 5 Tm (B) Tj ET", "A\nB\n"},
      {"(A) Tj (B) ' 1 2 (C) \"", "A\nB\nC"},
      {"(A) Tj % (B) Tj\n(C) Tj", "AC"},
      {"(A) true Tj", ""},
      {"/Span << /ActualText (fi) >> BDC (X) Tj EMC", "fi"},
      {"/Span << /ActualText <FEFF00660069> >> BDC [(X) -900 (Y)] TJ EMC (Z) Tj", "fiZ"},
      {"/Span << /ActualText (ab) >> BDC /Span << /ActualText (cd) >> BDC (X) Tj EMC (Y) Tj EMC (Z) Tj", "abZ"},
      {"/Span << /ActualText (ab) >> BDC 0 -1 Td EMC (Z) Tj", "ab\nZ"},
      {"/P BMC (A) Tj EMC EMC (B) Tj", "AB"},
      {"/P /MC0 BDC (A) Tj EMC", "A"},
      {"(A) Tj BI /W 1 /H 1 ID \x01" "EIx\xff EI (B) Tj", "AB"},
      {"(A) Tj BI /W 1 ID data", "A"},
      {"(A) Tj BI (B) Tj", "AB"},
      {"(\\222\\n\\t) Tj", "\xC2\x92\t"},
      {") ] } (A) Tj", "A"},
  };
  // Inline image data ends at an EI that stands alone, so the "EIx" inside the data does not end
  // it. With no EI the rest of the content is taken as image data; a BI without ID hides nothing.
  for (auto& c : cases) EXPECT_EQ(contentText(c.content), c.text) << c.content;
}

TEST(PdfContent, StopsAtTheLimit) {
  std::string content;
  for (int i = 0; i < 100; i++) content += "(0123456789) Tj ";
  // Each string is ten bytes: 20 is still below the limit of 25, the third string makes it 30, and
  // the reading stops.
  EXPECT_EQ(contentText(content, 25).size(), 30u) << "the string that reaches the limit is kept whole";
}

TEST(PdfFonts, EncodingsAndToUnicodeMaps) {
  // The map has overlaps on purpose: of two bfchar entries for 0001 the later wins, giving B, but
  // for 0004 the earlier range wins, giving U+4E01. Code 0006 lies only in the last range from
  // 0004, so it is 0030 + 2, the digit 2. A range with a longer target counts up its last unit:
  // 0020 is "fi", 0021 is "fj".
  std::string cmap =
      "/CIDInit /ProcSet findresource begin 1 begincodespacerange <0000> <FFFF> endcodespacerange\n"
      "2 beginbfchar <0001> <0041> <0002> <D83DDE00> endbfchar 1 beginbfchar <0001> <0042> endbfchar\n"
      "3 beginbfrange <0003> <0005> <4E00> <0010> <0011> [<0066> <00660069>] <0004> <0006> <0030> endbfrange\n"
      "1 beginbfrange <0020> <0021> <00660069> endbfrange end";
  PdfMaker m;
  // Identity codes say nothing about characters, so without a ToUnicode map this font gives no
  // text. The codes of the UCS2 encoding below are characters already.
  m.obj(1, "<< /Type /Font /Subtype /Type0 /Encoding /Identity-H /BaseFont /X >>");
  m.obj(2, "<< /Type /Font /Subtype /Type0 /Encoding /UniCNS-UCS2-H >>");
  m.obj(3, "<< /Type /Font /Subtype /Type0 /Encoding /Identity-H /ToUnicode 5 0 R >>");
  m.obj(4, "<< /Type /Font /Subtype /TrueType /Encoding /WinAnsiEncoding >>");
  m.stream(5, "/Filter /FlateDecode", deflateBytes(cmap));
  m.obj(6, "<< /Type /Font /Subtype /Type1 /ToUnicode 5 0 R >>");
  pdfDoc d(m.str());
  d.parse();
  // F9 is left out; text set in an unknown font is read as Latin-1.
  std::string fonts = "<< /F1 1 0 R /F2 2 0 R /F3 3 0 R /F4 4 0 R /F6 6 0 R >>";
  struct Case {
    std::string content, text;
  } cases[] = {
      {"/F1 9 Tf <0041> Tj", ""},
      {"/F2 9 Tf <4E2D 6587> Tj", "中文"},
      {"/F3 9 Tf <0003 0004 0005> Tj", "一丁丂"},
      {"/F3 9 Tf <0001 0002 0099 00> Tj", "B😀"},
      {"/F3 9 Tf <0010 0011 0012> Tj", "ffi"},
      {"/F3 9 Tf <0006 0020 0021> Tj", "2fifj"},
      {"/F4 9 Tf (\\222\\n) Tj", "\xC2\x92"},
      {"/F6 9 Tf <00030004> Tj", "一丁"},
      {"/F9 9 Tf (Z) Tj", "Z"},
  };
  for (auto& c : cases) {
    std::string out;
    pdfContentText(d, c.content, fonts, out, 1000);
    EXPECT_EQ(out, c.text) << c.content;
  }
  EXPECT_EQ(d.font("6 0 R")->codeLen, 2) << "the code length comes from the map's code space";
  EXPECT_EQ(d.font("6 0 R")->cmap, d.font("3 0 R")->cmap) << "a map shared by two fonts is read once";
}

TEST(PdfFonts, CodeLengthsOfTheMap) {
  pdfFont f;
  pdfParseCMap("begincodespacerange <00> <FF> endcodespacerange beginbfchar <41> <0061> endbfchar", f);
  // The tokens <00> and <FF> are one byte long, so "AA" is two codes 0x41, each mapped to U+0061.
  EXPECT_EQ(f.codeLen, 1);
  EXPECT_EQ(f.decode("AA"), "aa");
  pdfFont g;
  // Set beforehand, so that a change made by the empty tokens would show.
  g.codeLen = 2;
  pdfParseCMap("begincodespacerange <> endcodespacerange", g);
  EXPECT_EQ(g.codeLen, 2) << "an empty token changes nothing";
  ASSERT_TRUE(g.cmap);
  EXPECT_EQ(g.decode("AA"), "") << "a map without entries gives nothing";
}

TEST(PdfTextConversions, Table) {
  // D83D DE00 is 0x10000 + (0x3D << 10) + 0x200 = U+1F600. A half without its partner becomes
  // U+FFFD and the unit after it is still read.
  EXPECT_EQ(pdfUTF16(std::string("\xD8\x3D\xDE\x00\x00\x41", 6)), "😀A");
  EXPECT_EQ(pdfUTF16(std::string("\xD8\x00\x00\x41", 4)), "\xEF\xBF\xBD" "A");
  EXPECT_EQ(pdfUTF16(std::string("\xDC\x00", 2)), "\xEF\xBF\xBD");
  // An odd last byte counts as the high half of a unit: 4E becomes U+4E00.
  EXPECT_EQ(pdfUTF16(std::string("\x00\x41\x4E", 3)), "A\xE4\xB8\x80");
  EXPECT_EQ(pdfTextString(std::string("\xFE\xFF\x4E\x2D", 4)), "中");
  EXPECT_EQ(pdfTextString("\xEF\xBB\xBF中"), "中");
  // Bytes after the UTF-8 mark that are not valid UTF-8 turn the whole string, mark included, into
  // Latin-1.
  EXPECT_EQ(pdfTextString("\xEF\xBB\xBF\xFF"), "\xC3\xAF\xC2\xBB\xC2\xBF\xC3\xBF");
  EXPECT_EQ(pdfLatin1("a\r\nb\tc\x01\xE9"), "ab\tc\xC3\xA9");
  EXPECT_EQ(pdfFixRadicals("\u2F08\u2F29 x"), "\u4EBA\u5C0F x");
  EXPECT_EQ(pdfFixRadicals("plain \xFF"), "plain \xFF") << "a text without radicals is left as it is";
  // Once a radical is found the text is rebuilt, and then a bad byte becomes U+FFFD.
  EXPECT_EQ(pdfFixRadicals("\u2F08\xFF"), "\u4EBA\xEF\xBF\xBD");
}

TEST(PdfTextConversions, RadicalsInMappedText) {
  EXPECT_EQ(contentText("/Span << /ActualText <FEFF2F08> >> BDC EMC"), "人");
  pdfFont f;
  f.ucs2 = true;
  // The font itself keeps the radical; the change to the common character shows in the output of
  // pdfContentText() below.
  EXPECT_EQ(f.decode(std::string("\x2F\x08", 2)), "\u2F08");
  pdfDoc d(PdfMaker().obj(1, "<< /Subtype /Type0 /Encoding /UniGB-UTF16-H >>").str());
  d.parse();
  std::string out;
  pdfContentText(d, "/R 1 Tf <2F08> Tj", "<< /R 1 0 R >>", out, 100);
  EXPECT_EQ(out, "人");
}

TEST(PdfText, SizeLimit) {
  // One hundredth of the memory, held between 48 MiB and 160 MiB: 2 GB would give 20 MB and is
  // raised, 32 GB would give 320 MB and is lowered.
  EXPECT_EQ(pdfSizeLimit(8'000'000'000), 80'000'000u);
  EXPECT_EQ(pdfSizeLimit(2'000'000'000), 48u << 20);
  EXPECT_EQ(pdfSizeLimit(32'000'000'000), 160u << 20);
  EXPECT_EQ(pdfSizeLimit(0), 48u << 20);
}

TEST(PdfText, WholeFiles) {
  test::TempDir dir;
  std::string doc = textPdf({"BT /F1 12 Tf (Hello) Tj ET", "(Page 2) Tj"});
  // ET ends "Hello" with a newline and each page adds one more, hence the blank line. A page whose
  // content is lost still adds its newline, as the cut copy below shows.
  EXPECT_EQ(pdfText(writeTemp(dir, "a.pdf", doc), 1000), "Hello\n\nPage 2\n");
  EXPECT_EQ(pdfText(writeTemp(dir, "b.pdf", "\n\r\n \t" + doc), 1000), "Hello\n\nPage 2\n");
  EXPECT_EQ(pdfText(writeTemp(dir, "c.pdf", "x\n" + doc), 1000), "");
  EXPECT_EQ(pdfText(writeTemp(dir, "d.pdf", "hello"), 1000), "");
  EXPECT_EQ(pdfText(writeTemp(dir, "e.pdf", ""), 1000), "");
  EXPECT_EQ(pdfText(dir.file("missing.pdf"), 1000), "");
  EXPECT_EQ(pdfText(dir.path(), 1000), "");
  // Cut copies still give the pages that came before the cut.
  EXPECT_EQ(pdfText(writeTemp(dir, "f.pdf", doc.substr(0, doc.find("7 0 obj"))), 1000), "Hello\n\n\n");
}

TEST(PdfText, PageCountAndByteLimit) {
  test::TempDir dir;
  std::vector<std::string> pages;
  for (int i = 1; i <= 40; i++) pages.push_back("(Page " + std::to_string(i) + ") Tj");
  std::string text = pdfText(writeTemp(dir, "40.pdf", textPdf(pages)), 100000);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 30);
  EXPECT_EQ(text.substr(text.size() - 8), "Page 30\n");

  // "x" and 200 two-byte characters: the cut at 100 bytes falls inside one and drops it.
  std::string latin = "(x" + std::string(200, '\xE9') + ") Tj";
  std::string cut = pdfText(writeTemp(dir, "long.pdf", textPdf({latin, "(next) Tj"})), 100);
  // 1 + 49 * 2 = 99; the fiftieth two-byte character would need bytes 100 and 101. The second page
  // adds nothing.
  EXPECT_EQ(cut.size(), 99u);
  EXPECT_TRUE(validUTF8(cut));
}

namespace {

// A clock that moves one second every time it is read.
class RushingClock : public Clock {
 public:
  // Time passes by reads alone, so the point where the deadline strikes does not depend on the
  // speed of the machine.
  int64_t nowNanos() override { return t += 1'000'000'000; }
  void sleepFor(std::chrono::nanoseconds) override {}
  std::atomic<int64_t> t{1'800'000'000'000'000'000};
};

}  // namespace

TEST(PdfText, DeadlineGivesTheTextSoFar) {
  test::TempDir dir;
  std::vector<std::string> pages;
  std::string many;
  // A move by zero adds no text, only operators to work through.
  for (int i = 0; i < 1000; i++) many += "0 0 Td ";
  for (int i = 1; i <= 30; i++) pages.push_back("(P" + std::to_string(i) + ") Tj " + many);
  std::string path = writeTemp(dir, "slow.pdf", textPdf(pages));
  // Read before the clock is swapped, as the full text to compare with.
  std::string full = pdfText(path, 100000);
  EXPECT_EQ(std::count(full.begin(), full.end(), '\n'), 30);
  RushingClock rc;
  setClock(&rc);
  std::string part = pdfText(path, 100000);
  setClock(nullptr);
  EXPECT_FALSE(part.empty());
  EXPECT_LT(part.size(), full.size() / 2);
  EXPECT_EQ(full.substr(0, part.size()), part);
}

TEST(PdfText, ManyLargeStreamsStayWithinTheBudget) {
  // 200 object streams, each inflating to 64 MiB: all of them would need 12.5 GiB.
  std::string z = deflateBytes(std::string(kPdfStreamCap, '\0'));
  std::string file = "%PDF-1.7\n";
  for (int i = 1; i <= 200; i++)
    file += std::to_string(i) + " 0 obj << /Type /ObjStm /N 1 /First 4 /Filter /FlateDecode /Length " +
            std::to_string(z.size()) + " >> stream\n" + z + "\nendstream endobj\n";
  test::TempDir dir;
  std::string path = writeTemp(dir, "bomb.pdf", file);
  // Frees the file's bytes before the measurement, so that they are not part of the starting size.
  file = std::string();
  uint64_t limit = pdfSizeLimit(totalMemory());
  // An earlier, higher peak would hide the growth, so the peak is brought down first and read as
  // the baseline.
  resetPeakRSS();
  uint64_t before = peakRSS();
  auto t0 = std::chrono::steady_clock::now();
  // The streams inflate to zeros and hold no page, so there is no text.
  EXPECT_EQ(pdfText(path, 1000), "");
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  uint64_t grown = peakRSS() - before;
  EXPECT_LT(secs, 15.0);
  // The file and its decoded streams together stay within the size limit; the rest of the
  // reader needs well under a MiB.
  EXPECT_LT(grown, limit + (1u << 20)) << "grew by " << grown << " bytes, limit " << limit;
  std::printf("grew by %.1f MiB in %.2f s (limit %.1f MiB)\n", grown / 1048576.0, secs, limit / 1048576.0);
}
