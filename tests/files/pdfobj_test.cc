/*
 * Tests the PDF object layer from single tokens up to the page list: where a value ends, how
 * dictionaries, strings and references are read, how objects and stream data are found, and how
 * filters decode them. Small files are put together in memory, mostly with PdfMaker, and go
 * through Parsed, which runs parse() before a test looks at objs, decode() or pages(). The members
 * of an object stream show up in objs after a further expandStms() call. Tests that need no file
 * make a pdfDoc from empty bytes and fill objs or set a deadline themselves.
 */
#include "files/pdfobj.h"

#include <gtest/gtest.h>

#include "base/clock.h"
#include "support/pdfmake.h"

using namespace th;
using th::test::deflateBytes;
using th::test::PdfMaker;

namespace {

// pdfValueEnd gives an end offset, so the prefix up to it is the value. The result is a view into
// s, which has to outlive it.
std::string_view valueAt(std::string_view s) { return s.substr(0, pdfValueEnd(s, 0)); }

std::string str(std::string_view v) { return std::string(v); }

// A parsed document of the given bytes.
struct Parsed {
  // The second argument is the deadline and the third caps the total of decoded bytes; SIZE_MAX
  // leaves that total practically unlimited.
  explicit Parsed(std::string bytes, size_t budget = SIZE_MAX) : doc(std::move(bytes), 0, budget) { doc.parse(); }
  pdfDoc doc;
};

// The /Contents value of every page text, in order.
std::vector<std::string> contentsOf(pdfDoc& d) {
  std::vector<std::string> out;
  // Copied into strings, so the result does not depend on how long the page texts live.
  for (auto& p : d.pages()) out.push_back(str(pdfDictGet(p, "Contents")));
  return out;
}

}  // namespace

// Open dictionaries and strings run to the end of the input, while a stray closer or a leading
// blank gives an empty value. A number grows into a reference when a generation and a lone R
// follow, so "12 0 Rx" stops after 12.
TEST(PdfLexer, ValueEnds) {
  struct Case {
    std::string in, value;
  } cases[] = {
      {"<< /A (x>>) /B <41> >> rest", "<< /A (x>>) /B <41> >>"},
      {"<< /A << /B 1 >> >>x", "<< /A << /B 1 >> >>"},
      {"<< /A 1", "<< /A 1"},
      {"[1 [2] (]) <]> 3]x", "[1 [2] (]) <]"},
      {"(a(b)c\\)d) x", "(a(b)c\\)d)"},
      {"(open", "(open"},
      {"<414243>x", "<414243>"},
      {"/Na#20me/X", "/Na#20me"},
      {"12 0 R]", "12 0 R"},
      {"12 %note\n 0 R", "12 %note\n 0 R"},
      {"12 0 obj", "12"},
      {"12 0 Rx", "12"},
      {"3.5 0 R", "3.5"},
      {"true/x", "true"},
      {")", ""},
      {" x", ""},
  };
  for (auto& c : cases) EXPECT_EQ(valueAt(c.in), c.value) << c.in;
  // A start at or past the end comes back unchanged; 9 is not clamped to the length 3.
  EXPECT_EQ(pdfValueEnd("abc", 3), 3u);
  EXPECT_EQ(pdfValueEnd("abc", 9), 9u);
}

TEST(PdfLexer, DictionariesArraysAndNames) {
  // A later key replaces an earlier one; a key without a value ends the dictionary.
  std::string d = "<< /Type /Page /Kids [1 0 R 2 0 R] %c\n/Count 2 /Type/Pages /Empty >>";
  auto m = pdfDictAll(d);
  // Type, Kids and Count remain: the second /Type took the place of the first, and /Empty was not
  // stored.
  EXPECT_EQ(m.size(), 3u);
  EXPECT_EQ(m["Type"], "/Pages");
  EXPECT_EQ(m["Count"], "2");
  EXPECT_EQ(pdfDictGet(d, "Kids"), "[1 0 R 2 0 R]");
  auto kids = pdfArray(pdfDictGet(d, "Kids"));
  // Six tokens make two elements, because number, generation and R count as one value.
  ASSERT_EQ(kids.size(), 2u);
  EXPECT_EQ(kids[0], "1 0 R");
  EXPECT_EQ(kids[1], "2 0 R");
  // A value of the wrong kind gives an empty result instead of an error.
  EXPECT_TRUE(pdfDictAll("[1 2]").empty());
  EXPECT_TRUE(pdfArray("<< /A 1 >>").empty());
  EXPECT_EQ(pdfArray(" [ (a) <62> /c 4 ] ").size(), 4u);
  // The slash and the outer blanks go, but #20 stays undecoded, so names compare by their spelling
  // in the file.
  EXPECT_EQ(pdfName(" /A#20B "), "A#20B");
  EXPECT_EQ(pdfName("A"), "");
}

TEST(PdfLexer, StringsAndReferences) {
  // An octal escape takes at most three digits: \1017 is \101, an A, followed by a plain 7. \777
  // is 511 and keeps its low eight bits, 0xff. In hex strings an odd last digit is padded with 0,
  // so "41 4" ends in 0x40, an @, and characters that are not hex digits are skipped.
  struct Case {
    std::string tok, bytes;
  } cases[] = {
      {"(a\\nb\\r\\t\\b\\f)", "a\nb\r\t\b\f"},
      {"(\\101\\1017)", "AA7"},
      {"(\\0053)", std::string("\x05", 1) + "3"},
      {"(\\777)", "\xff"},
      {"(a\\\nb\\\r\nc\\\rd)", "abcd"},
      {"(\\(\\)\\\\\\q)", "()\\q"},
      {"(p(q)r\nline)", "p(q)r\nline"},
      {"(x\\)", "x"},
      {"<41 4>", "A@"},
      {"<4g1>", "A"},
      {"<>", ""},
      {"abc", ""},
      {"(", ""},
  };
  for (auto& c : cases) EXPECT_EQ(pdfStr(c.tok), c.bytes) << c.tok;
  EXPECT_EQ(pdfRefNum("12 0 R"), 12);
  EXPECT_EQ(pdfRefNum(" 7  0\nR "), 7);
  EXPECT_EQ(pdfRefNum("12 0 obj"), -1);
  EXPECT_EQ(pdfRefNum("1 2 3 R"), -1);
  // A number too large to hold counts as no reference, not as a wrapped value.
  EXPECT_EQ(pdfRefNum("99999999999999999999 0 R"), -1);
}

TEST(PdfDoc, ResolveFollowsEightReferencesAtMost) {
  pdfDoc d("");
  std::vector<std::string> vals;
  for (int i = 0; i < 10; i++) vals.push_back(std::to_string(i + 1) + " 0 R");
  vals.push_back(" 42 ");
  // Objects 0 to 9 each point to the next one and object 10 holds the number, so the start number
  // sets the length of the chain.
  for (int i = 0; i <= 10; i++) d.objs[i].val = vals[i];
  EXPECT_EQ(d.resolve("3 0 R"), "42");  // 8 steps: 3 -> 4 ... -> 10 -> 42
  EXPECT_EQ(d.intOf("3 0 R"), 42);
  EXPECT_EQ(d.resolve("2 0 R"), "");  // 9 steps
  EXPECT_EQ(d.resolve("77 0 R"), "");
  // -1 stands for "no integer", while other negative numbers pass through, as -5 shows.
  EXPECT_EQ(d.intOf("/Name"), -1);
  EXPECT_EQ(d.intOf(" -5 "), -5);
}

TEST(PdfDoc, ScanFindsObjectsWithoutCrossReferences) {
  // No cross-reference table, an object defined twice (the later one wins) and garbage between.
  Parsed p("%PDF-1.4\n1 0 obj (old) endobj\njunk 2 0 obj << /A 1 >> endobj\n"
           "1 0 obj (new) endobj\n4 1 obj 7 endobj");
  // Numbers 1, 2 and 4; the second definition of 1 adds no entry.
  EXPECT_EQ(p.doc.objs.size(), 3u);
  EXPECT_EQ(p.doc.objs[1].val, "(new)");
  EXPECT_EQ(p.doc.objs[2].val, "<< /A 1 >>");
  EXPECT_EQ(p.doc.objs[4].gen, 1);
  EXPECT_FALSE(p.doc.objs[2].isStm);
}

// The stated length does not bind: 50 for three bytes, 10 for a hundred and 4 for the five bytes
// of "AB\r\nC" all yield what lies before endstream, without the line ends there.
TEST(PdfDoc, StreamExtents) {
  std::string big(100, 'x');
  struct Case {
    std::string name, file, data;
  } cases[] = {
      {"right length", "1 0 obj << /Length 3 >> stream\nABC\nendstream endobj", "ABC"},
      {"length refers forward",
       "1 0 obj << /Length 2 0 R >> stream\r\nAB\r\nC\r\n\r\nendstream endobj 2 0 obj 4 endobj", "AB\r\nC"},
      {"too long", "1 0 obj << /Length 50 >> stream\nABC\nendstream endobj", "ABC"},
      {"too short", "1 0 obj << /Length 10 >> stream\n" + big + "\nendstream endobj", big},
      {"empty", "1 0 obj << /Length 0 >> stream\nendstream endobj", ""},
  };
  for (auto& c : cases) {
    Parsed p(c.file);
    ASSERT_TRUE(p.doc.objs[1].isStm) << c.name;
    EXPECT_EQ(p.doc.objs[1].stream, c.data) << c.name;
  }
  // Without endstream even a right length does not make the object a stream.
  Parsed none("1 0 obj << /Length 3 >> stream\nABC");
  EXPECT_FALSE(none.doc.objs[1].isStm);
}

TEST(PdfDoc, DecodeFilters) {
  std::string noise;
  // A fixed sequence modulo 2^32 gives the same 5000 letters on each run. They pack poorly, so
  // half of the zlib bytes still inflate to more than 1000 letters.
  for (uint32_t x = 1; noise.size() < 5000;) noise += (char)('a' + (x = x * 1103515245 + 12345) % 26);
  std::string z = deflateBytes("hello"), zNoise = deflateBytes(noise);
  struct Case {
    std::string dict, data, want;
  } cases[] = {
      {"", "plain", "plain"},
      {"/Filter /FlateDecode", z, "hello"},
      {"/Filter [/FlateDecode]", z, "hello"},
      {"/Filter [/FlateDecode /DCTDecode]", z, ""},
      {"/Filter /LZWDecode", z, ""},
      {"/Filter /FlateDecode", "not zlib", ""},
      {"/Filter /FlateDecode", zNoise.substr(0, zNoise.size() / 2), ""},  // see below
  };
  PdfMaker m;
  int n = 1;
  for (auto& c : cases) m.stream(n++, c.dict, c.data);
  Parsed p(m.str());
  // Object numbers start at 1, so case i is object i + 1. The seventh case is checked by its size
  // and prefix below.
  for (int i = 0; i < 6; i++) EXPECT_EQ(p.doc.decode(i + 1), cases[i].want) << cases[i].dict;
  // A cut-short zlib stream keeps what came out before the cut.
  std::string_view cut = p.doc.decode(7);
  EXPECT_GT(cut.size(), 1000u);
  EXPECT_LT(cut.size(), noise.size());
  EXPECT_EQ(cut, noise.substr(0, cut.size()));
  EXPECT_EQ(p.doc.decode(99), "");
}

TEST(PdfDoc, PngPredictors) {
  // Predictor 12 with Columns 4, rows of type 2 (Up): running column sums.
  std::string rows;
  // Each row is the type byte 2 and four data bytes, five in all.
  for (int r = 0; r < 3; r++) rows += std::string("\x02\x01\x02\x03\x04", 5);
  PdfMaker m;
  m.stream(1, "/Filter /FlateDecode /DecodeParms << /Predictor 12 /Columns 4 >>", deflateBytes(rows));
  m.stream(2, "/Filter /FlateDecode /DecodeParms << /Predictor 12 >>", deflateBytes(rows));
  Parsed p(m.str());
  EXPECT_EQ(p.doc.decode(1), std::string("\x01\x02\x03\x04\x02\x04\x06\x08\x03\x06\x09\x0c", 12));
  // Without /Columns the inflated bytes come back as they are, row type bytes included.
  EXPECT_EQ(p.doc.decode(2), rows);
  // Sub, Average and Paeth rows; the incomplete last row is dropped.
  std::string in("\x01\x05\x03" "\x03\x01\x01" "\x04\x00\x00" "\x02\x01", 11);
  // Rows are three bytes. Sub: 5, then 3 + 5 = 8. Average: 1 + 5/2 = 3, then 1 + (3 + 8)/2 = 6,
  // halves rounded down. Paeth picks the byte above both times: 3 and 6. The last two of the 11
  // bytes make no row.
  EXPECT_EQ(pdfPredictor(in, 15, 2), std::string("\x05\x08\x03\x06\x03\x06", 6));
  EXPECT_EQ(pdfPredictor(in, 2, 2), in);
  EXPECT_EQ(pdfPredictor("ab", 12, 5), "");
}

TEST(PdfDoc, DecodedStreamsShareOneBudget) {
  PdfMaker m;
  // Streams 1 to 3 hold 800 times b, c and d. Of the budget of 1000 the first takes 800, which
  // leaves 200 for the second and nothing for the third.
  for (int i = 1; i <= 3; i++) m.stream(i, "/Filter /FlateDecode", deflateBytes(std::string(800, 'a' + i)));
  Parsed p(m.str(), 1000);
  EXPECT_EQ(p.doc.decode(1).size(), 800u);
  EXPECT_EQ(p.doc.decode(2), std::string(200, 'c')) << "the stream that reaches the budget is cut there";
  EXPECT_EQ(p.doc.decode(3), "");
  EXPECT_EQ(p.doc.decodedBytes(), 1000u);
  EXPECT_EQ(p.doc.decode(1).size(), 800u) << "cached results stay";
}

TEST(PdfDoc, ObjectStreams) {
  std::string body = "<< /Type /Page /Contents 9 0 R >> (inner) [1 2]";
  // The head is pairs of object number and offset. Offsets count from the start of the body, which
  // /First places right after the head.
  std::string head = "5 0 6 " + std::to_string(body.find("(inner)")) + " 8 " + std::to_string(body.find("[1")) + " ";
  PdfMaker m;
  m.obj(6, "(outer)");
  m.stream(8, "", "stream data");
  m.stream(4, "/Type /ObjStm /N 3 /First " + std::to_string(head.size()) + " /Filter /FlateDecode",
           deflateBytes(head + body));
  Parsed p(m.str());
  // parse() only notes which objects are object streams; their members are read by expandStms().
  ASSERT_EQ(p.doc.objStms, std::vector<int64_t>{4});
  p.doc.expandStms();
  EXPECT_EQ(p.doc.objs[5].val, "<< /Type /Page /Contents 9 0 R >>");
  EXPECT_EQ(p.doc.objs[6].val, "(inner)") << "an object stream replaces a scanned plain object";
  EXPECT_TRUE(p.doc.objs[8].isStm) << "but never a stream object";
  EXPECT_EQ(p.doc.objs[5].gen, 0);
}

TEST(PdfPages, TreeWalk) {
  // Root resources reach pages without their own; the loop back to the root stops there.
  PdfMaker m;
  m.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
  m.obj(2, "<< /Type /Pages /Kids [3 0 R 4 0 R 2 0 R] /Resources << /Font 9 0 R >> >>");
  m.obj(3, "<< /Type /Page /Contents 10 0 R >>");
  m.obj(4, "<< /Kids [5 0 R 2 0 R] >>");
  m.obj(5, "<< /Type /Page /Resources 8 0 R /Contents [11 0 R 12 0 R] >>");
  // No /Kids leads to this page, so it is not listed while there is a catalog.
  m.obj(6, "<< /Type /Page /Contents 13 0 R >>");
  Parsed p(m.str());
  auto pages = p.doc.pages();
  ASSERT_EQ(pages.size(), 2u);
  // The page text is built anew from resources and contents, with references left unresolved and
  // /Type gone.
  EXPECT_EQ(pages[0], "<< /Resources << /Font 9 0 R >> /Contents 10 0 R >>");
  EXPECT_EQ(pages[1], "<< /Resources 8 0 R /Contents [11 0 R 12 0 R] >>");
}

TEST(PdfPages, DepthAndCount) {
  // Two chains below the root: a page 32 levels down is listed, one 33 levels down is not.
  PdfMaker m;
  m.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
  m.obj(2, "<< /Type /Pages /Kids [100 0 R 200 0 R] >>");
  for (int chain : {100, 200}) {
    // The first node is one level down, so 31 nodes put the page at level 32 and 32 nodes put it
    // at 33.
    int levels = chain == 100 ? 31 : 32;  // Pages nodes below the root before the page
    for (int i = 0; i < levels; i++) m.obj(chain + i, "<< /Kids [" + std::to_string(chain + i + 1) + " 0 R] >>");
    m.obj(chain + levels, "<< /Type /Page /Contents (" + std::to_string(chain) + ") >>");
  }
  Parsed p(m.str());
  EXPECT_EQ(contentsOf(p.doc), std::vector<std::string>{"(100)"});

  std::vector<std::string> hundred(100, "BT ET");
  Parsed many(test::textPdf(hundred));
  EXPECT_EQ(many.doc.pages().size(), 30u);
}

TEST(PdfPages, WithoutCatalogInNumberOrder) {
  PdfMaker m;
  for (int n : {9, 4, 7}) m.obj(n, "<< /Type /Page /Contents (" + std::to_string(n) + ") >>");
  m.obj(5, "<< /Type /Pages /Kids [] >>");
  Parsed p(m.str("", false));
  // Without a catalog the /Page objects are taken by rising number, not in the file order 9, 4, 7;
  // the /Pages object 5 is passed over.
  EXPECT_EQ(contentsOf(p.doc), (std::vector<std::string>{"(4)", "(7)", "(9)"}));
}

TEST(PdfDoc, LateReadsTheClockEvery256thCall) {
  TestClock tc(1'800'000'000);
  setClock(&tc);
  pdfDoc d("", tc.nowNanos() + 15'000'000'000);
  // 300 calls take in at least one clock read while the deadline is still 15 s away.
  for (int i = 0; i < 300; i++) ASSERT_FALSE(d.late());
  tc.advance(std::chrono::seconds(16));
  int calls = 0;
  while (!d.late()) calls++;
  // At most 255 calls can pass before the next clock read notices the 16 s.
  EXPECT_LT(calls, 256);
  EXPECT_TRUE(d.late());
  pdfDoc none("");
  for (int i = 0; i < 600; i++) ASSERT_FALSE(none.late());
  // tc is a local, so the shared clock pointer has to be dropped before it goes.
  setClock(nullptr);
}
