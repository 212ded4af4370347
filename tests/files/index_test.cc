/*
 * Puts entries into the in-memory search index, saves them, empties the table and loads the file
 * again, checking what survives, what is trimmed and what becomes of damaged, unreadable or
 * half-written files. The table, the save hook and the count of files written are shared by the
 * whole process, so the fixture resets the table around each test. Each test that saves calls
 * idxLoad first, even when there is no file yet.
 */
#include "files/index.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "base/fs.h"
#include "support/tempdir.h"

using namespace th;
namespace fs = std::filesystem;

namespace {

struct IndexTest : ::testing::Test {
  test::DataDirFixture data;
  // data is a member, so it is built before this body and destroyed after the destructor's body;
  // both resets run while the temporary folder exists.
  IndexTest() { idxResetForTest(); }
  ~IndexTest() override {
    // The hook is not tied to the fixture: left set, it would also run in the saves of later
    // tests.
    idxSetSaveHook(nullptr);
    idxResetForTest();
  }
  std::string file() const { return data.file("index/index.gob"); }

  static void put(IdxEntry e) {
    IdxTable& t = idx();
    std::unique_lock l(t.mu);
    // The key needs its own copy: the right side of the assignment below is evaluated first and
    // moves e, Path included.
    std::string p = e.Path;
    // Replaces the pointer instead of editing the entry, so a pointer handed out earlier by get
    // keeps its old values.
    t.entries[p] = std::make_shared<IdxEntry>(std::move(e));
    t.dirty = true;
  }
  // The shared pointer keeps the entry alive after the lock is released, even if put replaces it
  // meanwhile.
  static std::shared_ptr<IdxEntry> get(const std::string& path) {
    IdxTable& t = idx();
    std::shared_lock l(t.mu);
    auto it = t.entries.find(path);
    return it == t.entries.end() ? nullptr : it->second;
  }
  static size_t count() {
    IdxTable& t = idx();
    std::shared_lock l(t.mu);
    return t.entries.size();
  }
  // Saves, forgets the table, and loads the file again.
  void reload(uint64_t budget = 0) {
    idxSave();
    // Without this reset the entries still in memory could satisfy the checks. The budget limits
    // how much text the following load keeps.
    idxResetForTest(budget);
    idxLoad();
  }
};

// An entry with a path and whatever the caller sets on it.
template <class F = void (*)(IdxEntry&)>
IdxEntry entry(std::string path, F set = [](IdxEntry&) {}) {
  IdxEntry e;
  e.Path = std::move(path);
  set(e);
  return e;
}

bool validUTF8(const std::string& s) {
  // The decoder of the standard library's converter would do, but a loop is plainer.
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    // The lead byte gives the length, and 0 marks a continuation byte with no lead. For 字 (E5 AD
    // 97) n is 3; if the text ends after E5 AD, i + 3 passes the end and the check fails.
    size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

// st starts zeroed, so a missing file gives 0. The mask removes the file type bits: 0100600
// becomes 0600.
mode_t modeOf(const std::string& p) {
  struct stat st {};
  stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

}  // namespace

TEST_F(IndexTest, EveryFieldSurvivesASaveAndALoad) {
  idxLoad();
  IdxEntry e;
  e.Path = "/base/Ann/trip.jpg";
  e.Name = "trip.jpg";
  e.Kind = "image";
  // Too large for 32 bits, so a narrower field on the way would show.
  e.Size = 5'000'000'000;
  e.MTime = 1'700'000'000;
  // One day before 1970: the sign must survive as well.
  e.Taken = -86400;
  e.Place = "台北市 信義區";
  e.Text = "";
  e.Caption = "海邊的日落";
  e.Tags = "海,日落";
  e.CapTry = 42;
  e.CapMan = true;
  e.CapDev = true;
  e.CapBy = "claude";
  e.CapRedo = "phone";
  e.PdfV = 1;
  e.CapNo = true;
  e.TakenName = true;
  put(e);
  reload();
  auto got = get(e.Path);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Name, e.Name);
  EXPECT_EQ(got->Kind, e.Kind);
  EXPECT_EQ(got->Size, e.Size);
  EXPECT_EQ(got->MTime, e.MTime);
  EXPECT_EQ(got->Taken, e.Taken);
  EXPECT_EQ(got->Place, e.Place);
  EXPECT_TRUE(got->Text.empty());
  EXPECT_EQ(got->Caption, "海邊的日落");
  EXPECT_EQ(got->Tags, "海,日落");
  EXPECT_EQ(got->CapTry, 42);
  EXPECT_TRUE(got->CapMan && got->CapDev && got->CapNo && got->TakenName);
  EXPECT_EQ(got->CapBy, "claude");
  EXPECT_EQ(got->CapRedo, "phone");
  EXPECT_EQ(got->PdfV, 1);
  EXPECT_EQ(modeOf(file()), 0600u);
  EXPECT_FALSE(fs::exists(file() + ".tmp"));
}

TEST_F(IndexTest, LoadTrimsLongTextsAndDropsUnwantedOnes) {
  idxLoad();
  // 16,383 ASCII bytes, then three-byte characters: the cut at 16,384 splits one.
  std::string longText(16383, 'a');
  while (longText.size() < 40 * 1024) longText += "字";
  put(entry("/b/notes.TXT", [&](IdxEntry& e) { e.Text = longText; }));
  // Not one of the wanted extensions, so the load drops the text but keeps the entry.
  put(entry("/b/letter.rtf", [](IdxEntry& e) { e.Text = "kept before, dropped now"; }));
  reload();
  auto txt = get("/b/notes.TXT");
  ASSERT_TRUE(txt);
  EXPECT_LE(txt->Text.size(), 16384u);
  // The 16,383 letters fit, and one more character would end at 16,386, so a clean cut falls
  // between these bounds.
  EXPECT_GE(txt->Text.size(), 16381u);
  EXPECT_TRUE(validUTF8(txt->Text.str()));
  EXPECT_EQ(txt->Text.str(), longText.substr(0, txt->Text.size()));
  ASSERT_TRUE(get("/b/letter.rtf"));
  EXPECT_TRUE(get("/b/letter.rtf")->Text.empty());
}

TEST_F(IndexTest, TextsStopAfterTheOneThatReachesTheBudget) {
  idxLoad();
  const uint64_t budget = 32ull << 20;
  // 32 MiB / 16,384 is 2,048 full texts, so 50 of the 2,098 entries must come back without one.
  // Only the number is checked, not which entries lost their text.
  const int n = int(budget / 16384) + 50;
  for (int i = 0; i < n; ++i) {
    std::string p = "/b/t" + std::to_string(i) + ".md";
    put(entry(p, [&](IdxEntry& e) {
      e.Size = i;
      e.Text = std::string(16384, 'x');
    }));
  }
  reload(budget);
  int withText = 0;
  {
    std::shared_lock l(idx().mu);
    for (auto& [p, e] : idx().entries) withText += !e->Text.empty();
  }
  EXPECT_EQ(withText, int(budget / 16384));
  EXPECT_EQ(count(), size_t(n));
  EXPECT_EQ(get("/b/t7.md")->Size, 7);
}

TEST_F(IndexTest, TwoSavesAskedDuringAThirdWriteTwoFiles) {
  idxLoad();
  put(entry("/b/a.txt"));
  // Static, so that the hook, a lambda without captures, can reach them.
  static std::mutex gate;
  static std::atomic<int> inHook{0};
  inHook = 0;
  gate.lock();
  idxSetSaveHook([] {
    // Only the first save sees 0 and blocks on the gate; the queued one passes straight through.
    if (inHook.fetch_add(1) == 0) {
      gate.lock();
      gate.unlock();
    }
  });
  uint64_t before = idxFilesWritten();
  std::thread running([] { idxSave(); });
  while (inHook.load() == 0) std::this_thread::yield();
  // Started only once the first save is inside the hook, and the next wait lasts until this one is
  // queued, so the order does not depend on timing.
  std::thread queued([] { idxSave(); });
  while (!idxSaveQueued()) std::this_thread::yield();
  idxSave();  // the queued save will carry this change: returns at once
  EXPECT_EQ(idxFilesWritten(), before);
  gate.unlock();
  running.join();
  queued.join();
  // Three requests, two files: the held save and the queued one, which also serves the third.
  EXPECT_EQ(idxFilesWritten(), before + 2);
}

TEST_F(IndexTest, PdfRedo) {
  // Redo needs all three: a .pdf extension in any case, empty text and version 0. A name that is
  // just "pdf", or a folder ending in .pdf, does not count.
  struct Case {
    std::string path, text;
    uint8_t pdfV = 0;
    bool redo = false;
  } cases[] = {
      {"/b/A.PDF", "", 0, true},   {"/b/a.pdf", "", 1, false}, {"/b/a.pdf", "words", 0, false},
      {"/b/a.txt", "", 0, false},  {"/b/pdf", "", 0, false},   {"/b.pdf/readme", "", 0, false},
  };
  for (const Case& c : cases) {
    IdxEntry e = entry(c.path, [&](IdxEntry& x) {
      x.Text = c.text;
      x.PdfV = c.pdfV;
    });
    EXPECT_EQ(pdfRedo(e), c.redo) << c.path << " " << c.text << " " << int(c.pdfV);
  }
}

TEST_F(IndexTest, WantedTextExtensions) {
  for (const char* p : {"/a/b.TXT", "/a/b.markdown", "/a/b.c.pdf", "/a/x.Docx", "/a/s.vtt"})
    EXPECT_TRUE(idxWantText(p)) << p;
  // Only what follows the last dot of the last path part counts, so .pdf.bak is a bak file and
  // a.txt/b has no extension.
  for (const char* p : {"/a/b.rtf", "/a/txt", "/a.txt/b", "/a/b.", "/a/.pdf.bak"}) EXPECT_FALSE(idxWantText(p)) << p;
}

TEST_F(IndexTest, UnknownAndMissingFieldsAreTolerated) {
  // [{"Path": "/x/a.txt", "Extra": [1, {"k": 2.5}, "s"], "Size": 300, "Text": "hi"}]
  std::string b = "\x91\x84";
  b += "\xa4Path\xa8/x/a.txt";
  // The literal is split after \xa5 because E is a hex digit and would join the escape. The
  // explicit length 8 keeps the zero bytes of the 2.5.
  b += "\xa5" "Extra" "\x93\x01\x81\xa1k\xcb" + std::string("\x40\x04\x00\x00\x00\x00\x00\x00", 8) + "\xa1s";
  // A 16-bit number: 0x012c is 256 + 44 = 300.
  b += "\xa4Size\xcd\x01\x2c";
  b += "\xa4Text\xa2hi";
  // ofstream creates no folders, so the index folder must exist first.
  mkdirAll(data.file("index"), 0755);
  std::ofstream(file(), std::ios::binary) << b;
  idxLoad();
  auto e = get("/x/a.txt");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Size, 300);
  EXPECT_EQ(e->Text, "hi");
  EXPECT_TRUE(e->Kind.empty());
}

TEST_F(IndexTest, ABrokenFileIsSetAsideNeverOverwritten) {
  mkdirAll(data.file("index"), 0755);
  // Three kinds of damage: plain text, an entry that ends inside a string header, and an array of
  // two that holds only one.
  for (std::string junk : {std::string("not an index"), std::string("\x91\x81\xa4Path\xdb\xff\xff\xff\xff", 11),
                           std::string("\x92\x80", 2)}) {
    idxResetForTest();
    // Clears the previous round's copy, so the check below sees the file set aside in this round.
    fs::remove(file() + ".broken");
    std::ofstream(file(), std::ios::binary) << junk;
    idxLoad();
    EXPECT_EQ(count(), 0u);
    std::ifstream in(file() + ".broken", std::ios::binary);
    std::string kept((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(kept, junk);
    EXPECT_FALSE(fs::exists(file()));
  }
  put(entry("/b/new.txt"));
  idxSave();
  EXPECT_TRUE(fs::exists(file()));
}

// A file that cannot be read (a folder, or a file of another user left by a run as root)
// is set aside once and saving resumes: captions written afterwards reach the next start.
TEST_F(IndexTest, AnUnreadableFileIsSetAsideAndSavingResumes) {
  idxLoad();
  put(entry("/b/a.jpg", [](IdxEntry& e) { e.Caption = "貓"; }));
  idxSave();
  fs::rename(file(), data.file("kept.gob"));
  // A folder takes the index file's place, which is why the good file was renamed away first. The
  // file put inside shows later that the folder was moved with its contents.
  fs::create_directories(file());
  std::ofstream(file() + "/inside") << "x";
  idxResetForTest();
  idxLoad();
  EXPECT_TRUE(fs::exists(file() + ".unreadable/inside"));
  put(entry("/b/new.jpg", [](IdxEntry& e) { e.Caption = "狗"; }));
  const uint64_t before = idxFilesWritten();
  idxSave();
  EXPECT_EQ(idxFilesWritten(), before + 1);
  EXPECT_TRUE(fs::is_regular_file(file()));
  idxResetForTest();
  idxLoad();
  ASSERT_TRUE(get("/b/new.jpg"));
  EXPECT_EQ(get("/b/new.jpg")->Caption, "狗");
}

// The temporary file of a save that was killed is gone once the table is loaded.
TEST_F(IndexTest, ALeftoverOfAKilledSaveIsRemovedAtLoad) {
  mkdirAll(data.file("index"), 0755);
  std::ofstream(file() + ".tmp") << "half a save";
  idxLoad();
  EXPECT_FALSE(fs::exists(file() + ".tmp"));
}

TEST_F(IndexTest, AFailedSaveLeavesTheTableDirty) {
  idxLoad();
  put(entry("/b/a.txt"));
  // A folder in the way stops even root, which removed permissions would not.
  fs::create_directories(file() + ".tmp");  // the temporary file cannot be made
  idxSave();
  EXPECT_TRUE(idx().dirty.load());
  EXPECT_FALSE(fs::exists(file()));
  fs::remove(file() + ".tmp");
  // The dirty mark left by the failed save is all that tells this one there is still something to
  // write.
  idxSave();
  EXPECT_FALSE(idx().dirty.load());
  EXPECT_TRUE(fs::exists(file()));
}

TEST_F(IndexTest, AKilledSaverAlwaysLeavesADecodableFile) {
  if (access("/usr/bin/python3", X_OK) != 0 ||
      system("/usr/bin/python3 -c 'import msgpack' 2>/dev/null") != 0)
    GTEST_SKIP() << "python3-msgpack is not installed";
  idxLoad();
  for (int i = 0; i < 3000; ++i) {
    std::string p = "/b/f" + std::to_string(i) + ".txt";
    put(entry(p, [&](IdxEntry& e) { e.Text = std::string(200, char('a' + i % 26)); }));
  }
  // Puts a complete file in place before the first kill, so even a round killed before its first
  // save finishes has one to decode.
  idxSave();
  for (int round = 0; round < 6; ++round) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child never leaves this loop, so it cannot run on into the parent's checks. It
      // rewrites one existing entry, so any complete file still holds 3,000.
      for (int n = 0;; ++n) {
        put(entry("/b/f0.txt", [&](IdxEntry& e) { e.Size = n; }));
        idxSave();
      }
    }
    // The kill comes after 20, 35, 50, 65, 80 and 95 ms, to hit saves at different points.
    usleep(useconds_t(20000 + round * 15000));
    kill(pid, SIGKILL);
    int st = 0;
    waitpid(pid, &st, 0);
    // Decodes with a separate library instead of idxLoad, which would move a damaged file aside.
    std::string cmd = "/usr/bin/python3 -c \"import msgpack,sys; v=msgpack.unpackb(open(sys.argv[1],'rb').read()); "
                      "sys.exit(0 if len(v)==3000 else 1)\" " + file();
    EXPECT_EQ(system(cmd.c_str()), 0) << "round " << round;
  }
}
