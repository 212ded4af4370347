/*
 * Checks the functions that each rewrite some caption fields of an index entry on behalf of one
 * kind of writer. The first test runs them from a table on copies of a filled entry and compares
 * all eight caption fields, so a field changed by mistake fails just like one left stale. The
 * second test passes such functions to capChangeLocked, which applies them to an entry of the
 * shared index, and looks at the dirty flag and at which entry object the table holds afterwards.
 */
#include "ai/capwrite.h"

#include <gtest/gtest.h>

#include <functional>
#include <shared_mutex>

#include "files/index.h"
#include "support/tempdir.h"

using namespace th;

namespace {

// An entry with every caption field set, as a device wrote it with a queued rewrite.
IdxEntry described(bool man = false, bool dev = true) {
  IdxEntry e;
  e.Path = "/h/a.jpg";
  e.Kind = "image";
  e.Caption = "old";
  e.Tags = "old tags";
  // Starts nonzero, so a reset to 0 can be told from a field left alone.
  e.CapTry = 5;
  e.CapMan = man;
  e.CapDev = dev;
  e.CapBy = "iphone";
  // Names a different writer than CapBy, so ending the queued rewrite and changing the writer show
  // up separately.
  e.CapRedo = "mac:m1";
  e.CapNo = true;
  return e;
}

// The expected values below are brace lists that rely on this member order. For example {"c", "t",
// 0, true, false, "claude", "", false} means man is set, dev is clear and no rewrite is queued.
struct Fields {
  std::string caption, tags;
  int64_t capTry;
  bool man, dev;
  std::string by, redo;
  bool no;
};
Fields of(const IdxEntry& e) {
  return {e.Caption.str(), e.Tags.str(), e.CapTry, e.CapMan, e.CapDev, e.CapBy, e.CapRedo, e.CapNo};
}
// Uses EXPECT throughout, so one failing case reports every wrong field, each tagged with the case
// name.
void expectFields(const IdxEntry& e, const Fields& w, const std::string& what) {
  Fields g = of(e);
  EXPECT_EQ(g.caption, w.caption) << what;
  EXPECT_EQ(g.tags, w.tags) << what;
  EXPECT_EQ(g.capTry, w.capTry) << what;
  EXPECT_EQ(g.man, w.man) << what;
  EXPECT_EQ(g.dev, w.dev) << what;
  EXPECT_EQ(g.by, w.by) << what;
  EXPECT_EQ(g.redo, w.redo) << what;
  EXPECT_EQ(g.no, w.no) << what;
}

TEST(CaptionRows, EachWriterChangesItsFields) {
  struct Case {
    std::string what;
    IdxEntry start;
    // Some lambdas return a fixed true, so for them only the fields are really tested. The others
    // pass on the function's own answer, which is false when the entry was left as it was.
    std::function<bool(IdxEntry&)> row;
    bool changed;
    // Refused cases expect the starting fields again. A device sending only tags empties the
    // caption and keeps CapNo; it clears CapRedo only when its label is the queued one, so
    // "windows:x" leaves "mac:m1" queued while "mac:m1" ends it.
    Fields want;
  } cases[] = {
      {"cloud", described(true), [](IdxEntry& e) { capRowCloud(e, "c", "t"); return true; }, true,
       {"c", "t", 0, true, false, "claude", "", false}},
      {"failed try", described(), [](IdxEntry& e) { capRowFailed(e, 99); return true; }, true,
       {"old", "old tags", 99, false, true, "iphone", "mac:m1", true}},
      {"re-description", described(true), [](IdxEntry& e) { capRowRedescribed(e, "c", "t"); return true; }, true,
       {"c", "t", 0, false, false, "", "mac:m1", false}},
      {"hand edit", described(), [](IdxEntry& e) { capRowHandEdit(e, "  c \n", " t "); return true; }, true,
       {"c", "t", 0, true, false, "", "mac:m1", false}},
      {"hand edit clearing both", described(true), [](IdxEntry& e) { capRowHandEdit(e, " ", ""); return true; },
       true, {"", "", 0, false, false, "", "mac:m1", false}},
      {"retry", described(), [](IdxEntry& e) { capRowRetry(e); return true; }, true,
       {"old", "old tags", 0, false, true, "iphone", "mac:m1", false}},
      {"put back", described(), [](IdxEntry& e) { capRowPutBack(e); return true; }, true,
       {"old", "old tags", 0, false, true, "iphone", "mac:m1", true}},
      {"device over device", described(), [](IdxEntry& e) { return capRowDevice(e, "c", "t", "windows:x"); }, true,
       {"c", "t", 0, false, true, "windows:x", "", false}},
      {"device tags only", described(), [](IdxEntry& e) { return capRowDevice(e, "", "t", "windows:x"); }, true,
       {"", "t", 0, false, true, "windows:x", "mac:m1", true}},
      {"device is the queued writer", described(), [](IdxEntry& e) { return capRowDevice(e, "", "t", "mac:m1"); },
       true, {"", "t", 0, false, true, "mac:m1", "", true}},
      {"device over hand-made", described(true), [](IdxEntry& e) { return capRowDevice(e, "c", "t", "iphone"); },
       false, of(described(true))},
      {"device over cloud", described(false, false), [](IdxEntry& e) { return capRowDevice(e, "c", "t", "iphone"); },
       false, of(described(false, false))},
      {"device try on a captioned file", described(), [](IdxEntry& e) { return capRowMarkTry(e, 7); }, false,
       of(described())},
      {"device refusal on a captioned file", described(), [](IdxEntry& e) { return capRowMarkRefused(e); }, false,
       of(described())},
      {"browser", described(true), [](IdxEntry& e) { return capRowBrowser(e, "c", "t"); }, true,
       {"c", "t", 5, true, true, "iphone", "mac:m1", true}},
  };
  for (auto& c : cases) {
    IdxEntry e = c.start;
    // The answer and the fields are checked apart, so a function that reports no change but still
    // alters something fails.
    EXPECT_EQ(c.row(e), c.changed) << c.what;
    expectFields(e, c.want, c.what);
  }

  // Without a caption the two marks take effect, unlike in the table, where the same calls on a
  // captioned entry return false.
  IdxEntry bare;
  bare.Kind = "video";
  EXPECT_TRUE(capRowMarkTry(bare, 7));
  EXPECT_TRUE(capRowMarkRefused(bare));
  expectFields(bare, {"", "", 7, false, false, "", "", true}, "marks without a caption");
  EXPECT_FALSE(capRowBrowser(bare, "c", "t"));  // photos only
  EXPECT_TRUE(bare.Caption.empty());
}

TEST(CaptionRows, ChangesSwapACopyInAndMarkTheIndex) {
  test::DataDirFixture data;
  idxResetForTest();
  IdxTable& t = idx();
  auto before = std::make_shared<IdxEntry>(described());
  {
    // The caller holds the index lock exclusively around all the capChangeLocked calls and the
    // dirty checks between them.
    std::unique_lock l(t.mu);
    t.entries["/h/a.jpg"] = before;
    t.dirty = false;
    // The function would report a change, yet a path with no entry gives false and leaves the
    // index unmarked.
    EXPECT_FALSE(capChangeLocked(t, "/h/none.jpg", [](IdxEntry&) { return true; }));
    EXPECT_FALSE(t.dirty);
    EXPECT_TRUE(capChangeLocked(t, "/h/a.jpg", [](IdxEntry& e) { return capRowDevice(e, "c", "", "x"); }));
    EXPECT_TRUE(t.dirty);
    t.dirty = false;
    // The entry now has the caption "c", so the try mark is refused. That refusal must not set the
    // dirty flag, which was cleared just above.
    EXPECT_FALSE(capChangeLocked(t, "/h/a.jpg", [](IdxEntry& e) { return capRowMarkTry(e, 1); }));
    EXPECT_FALSE(t.dirty);
  }
  EXPECT_EQ(before->Caption.str(), "old");  // a reader holding the old entry sees it unchanged
  EXPECT_EQ(t.entries["/h/a.jpg"]->Caption.str(), "c");
  idxResetForTest();
}

}  // namespace
