/*
 * Checks how files are stored in the vault: sealed chunk by chunk, uploaded in parts, listed in a
 * sealed index and read back at any position. Each VaultStore test starts with a fresh vault and
 * an open session. An upload asks vResume where it stands, begins with vStartUpload when there is
 * nothing to continue, stores its parts with vUploadPart, and enters the index at vFinishUpload,
 * after which vOpenFile can read it. Several tests alter the stored files behind the store's back
 * and expect an error code, never wrong data. Results are also opened by a separate Python
 * decryptor, so the format is not judged by the code that wrote it.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

#include "base/crypto.h"
#include "vault/labels.h"
#include "vault/store.h"
#include "vault_fixture.h"

using namespace th;
using namespace th::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string src() { return std::getenv("TH_SRC") ? std::getenv("TH_SRC") : "."; }
std::string golden() { return src() + "/tests/vault/golden/files"; }

// The pattern repeats every 251 bytes, which does not divide the chunk size: chunk 1 starts 25
// bytes into it, as 65536 % 251 is 25. Chunks moved within a file therefore differ in content. The
// golden files hold these same bytes, so the formula cannot change without them.
std::string content(int64_t n) {
  std::string s(size_t(n), '\0');
  for (int64_t i = 0; i < n; i++) s[size_t(i)] = char((i * 7 + 3) % 251);
  return s;
}

// A part's bytes as the upload route hands them over.
std::function<size_t(char*, size_t)> bytesOf(const std::string& data) {
  // The position is shared, so copies of the std::function go on from one another instead of
  // starting again. The data is copied into the lambda, which lets callers pass a temporary.
  auto pos = std::make_shared<size_t>(0);
  return [data, pos](char* buf, size_t n) {
    // At the end this gives 0, which tells the reader of the part that it is over.
    size_t k = std::min(n, data.size() - *pos);
    std::memcpy(buf, data.data() + *pos, k);
    *pos += k;
    return k;
  };
}

std::string readAll(vReader& r) {
  std::string out;
  // 50,000 bytes is less than a chunk and does not divide it, so the reads begin and end inside
  // chunks.
  char buf[50000];
  for (size_t n; (n = r.read(buf, sizeof buf)) > 0;) out.append(buf, n);
  return out;
}

class VaultStore : public VaultTest {
 protected:
  // A test that moves the clock has to open this session again, as it ends when idle like any
  // other.
  std::shared_ptr<vSess> s;
  std::string token, dir;
  void SetUp() override {
    // The base class goes first, since it provides the person and the folder the vault is made in.
    VaultTest::SetUp();
    token = vaultCreateIter(amy, "24681357", kTestIter).token;
    s = sess(amy, token);
    dir = vdir(amyRoot);
  }
  std::string master() const { return std::string(secView(s->key)); }

  // Uploads `data` whole in parts of `part` bytes; the new entry.
  vEntry2 upload(const std::string& name, const std::string& data, int64_t part = 4 * kChunk,
                 const std::string& parent = "") {
    http::Recorder w;
    std::string uid;
    std::shared_ptr<vUpload> up;
    // The second condition gives an empty file its one round. 208,953 bytes in parts of 131,072
    // take two rounds, at offsets 0 and 131,072.
    for (int64_t off = 0; off < int64_t(data.size()) || off == 0; off += part) {
      vResumed r = vResume(w, s, uid, off, int64_t(data.size()), false);
      EXPECT_FALSE(r.handled);
      // The first round has no id yet, so there is nothing to continue and the upload is begun
      // here.
      if (!r.up) {
        r.up = vStartUpload(s, parent, vCleanName(name), int64_t(data.size()));
        // A continued upload comes with its lock, a new one does not. It is held for the part and
        // let go when r ends with the round, before the next vResume asks for the same upload.
        r.lock = std::unique_lock(r.up->mu);
      }
      uid = r.up->id;
      vUploadPart(s, *r.up, bytesOf(data.substr(size_t(off), size_t(part))));
      up = r.up;
      if (data.empty()) break;
    }
    EXPECT_EQ(up->done, int64_t(data.size()));
    return vFinishUpload(s, up);
  }
  std::string python(const std::string& args) {
    return shellOut("python3 " + src() + "/tests/vault/thv_decrypt.py " + args);
  }
};

TEST_F(VaultStore, GoldenFilesStillOpen) {
  std::string m(32, '\0');
  for (int i = 0; i < 32; i++) m[size_t(i)] = char(i);
  // A session put together by hand, because the golden files are sealed under the key of bytes 0
  // to 31 and not under the key of the vault just created.
  auto g = std::make_shared<vSess>();
  g->pid = "ua";
  g->root = amyRoot;
  g->key = secCopy(m);
  // The copies must overwrite, since SetUp has already left an index sealed under the other key.
  for (auto f : fs::directory_iterator(golden())) fs::copy_file(f.path(), dir + "/" + f.path().filename().string(),
                                                                fs::copy_options::overwrite_existing);
  EXPECT_EQ(vIndexDecode(vOpen(m, slurp(golden() + "/empty-index.thv"), indexLabel)).size(), 0u);
  auto list = vIndexOf(g);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_TRUE(list[0].Dir);
  EXPECT_EQ(list[0].Name, "Trip");
  EXPECT_EQ(list[1].Name, "報告.pdf");
  EXPECT_EQ(list[1].Parent, "dddddddddddddddd");
  EXPECT_EQ(list[1].Size, 65536);
  EXPECT_EQ(list[2].MTime, 1700000002);
  // The sizes sit around a chunk boundary: nothing, exactly one chunk, and one byte more.
  for (auto [id, n] : {std::pair{"aaaaaaaaaaaaaaaa", 0}, {"bbbbbbbbbbbbbbbb", 65536}, {"cccccccccccccccc", 65537}}) {
    EXPECT_EQ(fileSize(dir + "/" + id + ".thv"), vStoredSize(n));
    auto r = vOpenFile(g, id);
    EXPECT_EQ(r->size(), n);
    EXPECT_EQ(readAll(*r), content(n)) << id;
  }
  // The header has 72 bytes and each chunk grows by a 16-byte tag. A full chunk is stored as
  // 65,552 bytes, a last chunk of one byte as 17, and an empty file has no chunk at all.
  EXPECT_EQ(vStoredSize(0), 72);
  EXPECT_EQ(vStoredSize(65536), 72 + 65552);
  EXPECT_EQ(vStoredSize(65537), 72 + 65552 + 17);
}

// The index is written by hand; it must stay the JSON array of the entries' objects, and
// read back the same, whatever the names hold.
TEST(VaultIndexText, IsTheArrayOfTheEntriesAndReadsBack) {
  std::vector<vEntry2> list;
  // The names hold what a hand-written encoder gets wrong most easily: quotes, backslashes,
  // markup, control characters, DEL and a Unicode line separator.
  const char* names[] = {"Trip", "報告.pdf", "a\"b\\c", "<b>&amp;</b>", "tab\there\nline", "\x01\x1f",
                         "del\x7f", "line\xE2\x80\xA8sep", "plain name-1 (2).txt"};
  int64_t i = 0;
  for (const char* n : names) {
    vEntry2 e;
    e.ID = vNewID();
    // The list is never empty here, as the first odd i comes after the first entry was added.
    e.Parent = i % 2 ? list.front().ID : "";
    e.Name = n;
    e.Dir = i == 0;
    e.Size = i * 65535;
    e.MTime = i == 3 ? -5 : 1700000000 + i;
    list.push_back(e);
    i++;
  }
  // No entry, one entry without a comma, and the whole list.
  for (size_t n : {size_t(0), size_t(1), list.size()}) {
    std::vector<vEntry2> part(list.begin(), list.begin() + long(n));
    Json a = Json::array();
    for (auto& e : part) a.push_back(vEntryJson(e));
    const std::string text = vIndexEncode(part);
    EXPECT_EQ(text, dumpJson(a));
    auto back = vIndexDecode(text);
    ASSERT_EQ(back.size(), n);
    for (size_t k = 0; k < n; k++) EXPECT_EQ(vEntryJson(back[k]), vEntryJson(part[k])) << k;
  }
}

// A kept index goes on from another writer's change and from an index put in place by
// anyone else; a change that throws is not kept.
TEST_F(VaultStore, KeptIndexSeesOtherWritersAndForgetsFailedChanges) {
  // Gives back a change that appends one entry, with no check for a free name.
  auto add = [](const std::string& name) {
    return [name](std::vector<vEntry2>& list) {
      vEntry2 e;
      e.ID = vNewID();
      e.Name = name;
      list.push_back(e);
    };
  };
  auto namesNow = [&] {
    std::vector<std::string> out;
    for (auto& e : vIndexOf(s)) out.push_back(e.Name);
    return out;
  };
  vIndexHold hold(s);
  hold.edit(add("a"));
  vEdit(s, add("b"));  // another request
  // The kept list was read before "b" was added. Saving it as it stood would drop "b" without any
  // error.
  hold.edit(add("c"));
  EXPECT_EQ(namesNow(), (std::vector<std::string>{"a", "b", "c"}));

  // An index written past this process (same size and more as a new file).
  vEntry2 x;
  x.ID = vNewID();
  x.Name = "x";
  // Sealed with the right key and label, so this is a valid index. The kept list must give way to
  // it, and a, b and c are gone afterwards.
  vWriteAtomic(dir + "/index.thv", vSeal(master(), vIndexEncode({x}), indexLabel), amyRoot);
  hold.edit(add("d"));
  EXPECT_EQ(namesNow(), (std::vector<std::string>{"x", "d"}));

  EXPECT_THROW(hold.edit([&](std::vector<vEntry2>& list) {
    // The entry is appended before the throw, so the kept list is already altered when the change
    // fails.
    add("lost")(list);
    throw E("noFolder");
  }),
               apiErr);
  EXPECT_EQ(namesNow(), (std::vector<std::string>{"x", "d"}));
  // One more saved edit shows that "lost" did not linger in memory to be written along with it.
  hold.edit(add("e"));
  EXPECT_EQ(namesNow(), (std::vector<std::string>{"x", "d", "e"}));
}

TEST_F(VaultStore, UploadsOpenInAnIndependentDecryptor) {
  // In parts of two chunks, the first part is whole chunks and the second ends with the short last
  // chunk of 12,345 bytes.
  std::string data = content(3 * kChunk + 12345);
  vEntry2 e = upload("a.bin", data, 2 * kChunk);
  EXPECT_EQ(e.Name, "a.bin");
  EXPECT_EQ(e.Size, int64_t(data.size()));
  EXPECT_EQ(e.ID.size(), 16u);
  std::string path = dir + "/" + e.ID + ".thv";
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(fileSize(path), vStoredSize(int64_t(data.size())));
  // The temporary file must be gone once the finished one is in place.
  EXPECT_FALSE(pathExists(path + ".part"));
  EXPECT_EQ(python("file " + hexEncode(master()) + " " + path + " " + e.ID), data);
  Json idx = parseJson(python("index " + hexEncode(master()) + " " + dir + "/index.thv"));
  ASSERT_EQ(idx.size(), 1u);
  EXPECT_EQ(idx[0]["id"], e.ID);
  EXPECT_EQ(idx[0]["size"], int64_t(data.size()));
  // A false folder flag is left out of the index instead of being written; a size of 0 is left out
  // likewise, as seen at the end.
  EXPECT_FALSE(idx[0].contains("dir"));
  // A 0-byte file is the header alone and finishes in one request.
  vEntry2 z = upload("z.txt", "");
  EXPECT_EQ(fileSize(dir + "/" + z.ID + ".thv"), 72);
  auto r = vOpenFile(s, z.ID);
  char c;
  EXPECT_EQ(r->read(&c, 1), 0u);
  EXPECT_FALSE(parseJson(python("index " + hexEncode(master()) + " " + dir + "/index.thv"))[1].contains("size"));
}

TEST_F(VaultStore, DamageReadsAsBrokenOnlyWhereItIs) {
  std::string data = content(6 * kChunk);
  // Both files have the same content, so a chunk swapped between them holds the right plain bytes.
  // Only its binding to its own file can give it away.
  vEntry2 a = upload("a.bin", data), b = upload("b.bin", data);
  std::string pa = dir + "/" + a.ID + ".thv", pb = dir + "/" + b.ID + ".thv";
  std::string fa = slurp(pa), fb = slurp(pb);
  // Offset of a chunk in the stored file: chunk 2 starts at 72 + 2 * 65,552 = 131,176.
  auto chunkAt = [](int64_t i) { return size_t(kFileHeader + i * kChunkStored); };
  // `len` of 64 KiB or more reads whole chunks in one go.
  auto broken = [&](const std::string& bytes, int64_t readAt, size_t len = 100) {
    // Replaces the file, then opens it and reads once. An error from either step comes back as its
    // code, so a case does not tell which of the two noticed the damage.
    writeFileSync(pa, bytes, 0600);
    try {
      auto r = vOpenFile(s, a.ID);
      std::string buf(len, '\0');
      r->readAt(buf.data(), buf.size(), readAt);
      return std::string("ok");
    } catch (const apiErr& e) {
      return e.code;
    }
  };
  std::string swapped = fa;  // chunk 2 of the other file
  swapped.replace(chunkAt(2), kChunkStored, fb.substr(chunkAt(2), kChunkStored));
  EXPECT_EQ(broken(swapped, 2 * kChunk), "vaultBroken");
  std::string moved = fa;  // chunk 1 in the place of chunk 2
  moved.replace(chunkAt(2), kChunkStored, fa.substr(chunkAt(1), kChunkStored));
  EXPECT_EQ(broken(moved, 2 * kChunk), "vaultBroken");
  std::string resized = fa;
  // This and the next two changes each hit one byte of the 72-byte header, at offsets 11, 0 and
  // 40.
  resized[11] ^= 1;
  EXPECT_EQ(broken(resized, 0), "vaultBroken");
  std::string magic = fa;
  magic[0] = 'X';
  EXPECT_EQ(broken(magic, 0), "vaultBroken");
  std::string keyFlip = fa;
  keyFlip[40] ^= 1;
  EXPECT_EQ(broken(keyFlip, 0), "vaultBroken");
  // Cut after chunk 3, the file still opens, and what is left of it can be read. The error comes
  // only where a missing chunk is asked for.
  EXPECT_EQ(broken(fa.substr(0, chunkAt(4)), 3 * kChunk), "ok");
  EXPECT_EQ(broken(fa.substr(0, chunkAt(4)), 4 * kChunk), "vaultBroken");  // cut: never a short file
  EXPECT_EQ(broken(fa.substr(0, chunkAt(4) + 100), 4 * kChunk), "vaultBroken");
  std::string flip = fa;
  // One flipped bit in chunk 3 spoils that chunk alone: chunks 2, 4 and 5 still read, while any
  // read that touches chunk 3 fails.
  flip[chunkAt(3) + 10] ^= 1;
  EXPECT_EQ(broken(flip, 3 * kChunk + 5), "vaultBroken");
  EXPECT_EQ(broken(flip, 2 * kChunk), "ok");
  EXPECT_EQ(broken(flip, 4 * kChunk), "ok");
  EXPECT_EQ(broken(flip, 4 * kChunk, 2 * kChunk), "ok");
  EXPECT_EQ(broken(flip, 0, 6 * kChunk), "vaultBroken");
  EXPECT_EQ(broken(fa.substr(0, chunkAt(4)), 0, 6 * kChunk), "vaultBroken");
  // The last chunk lacks a single byte, and the five-chunk read that ends in it has to fail as a
  // whole.
  EXPECT_EQ(broken(fa.substr(0, chunkAt(6) - 1), kChunk, 5 * kChunk), "vaultBroken");
  {
    // A batch with a damaged chunk hands out none of its bytes, not even those of the whole
    // chunks before it.
    writeFileSync(pa, flip, 0600);
    auto r = vOpenFile(s, a.ID);
    std::string buf(4 * kChunk, '\0');
    EXPECT_THROW(r->readAt(buf.data(), buf.size(), kChunk), apiErr);
    EXPECT_EQ(buf.find(data.substr(kChunk, 64)), std::string::npos);
    EXPECT_EQ(buf.find(data.substr(2 * kChunk, 64)), std::string::npos);
  }
  // A path in place of an id gets the same answer as an id that does not exist.
  EXPECT_EQ(outcome([&] { vOpenFile(s, "../vault.json"); }), "noFile");
  EXPECT_EQ(outcome([&] { vOpenFile(s, "qqqqqqqqqqqqqqqq"); }), "noFile");
}

TEST_F(VaultStore, ReaderPositions) {
  std::string data = content(8 * kChunk);
  vEntry2 e = upload("a.bin", data);
  auto r = vOpenFile(s, e.ID);
  // The position is in the middle of chunk 3, at byte 229,376.
  EXPECT_EQ(r->seek(3 * kChunk + kChunk / 2, SEEK_SET), 3 * kChunk + kChunk / 2);
  std::string buf(200000, '\0');
  size_t n = r->read(buf.data(), buf.size());
  // A read that starts inside a chunk stops at its end, here after 32,768 bytes, so callers have
  // to loop until they have enough.
  EXPECT_EQ(n, size_t(kChunk / 2));  // up to the end of chunk 3 first
  EXPECT_EQ(buf.substr(0, n), data.substr(3 * kChunk + kChunk / 2, n));
  size_t total = n;
  while (total < 200000) {
    size_t k = r->read(buf.data() + total, 200000 - total);
    // Stops the test if a read gives nothing, as the loop would otherwise never end.
    ASSERT_GT(k, 0u);
    total += k;
  }
  EXPECT_EQ(buf, data.substr(3 * kChunk + kChunk / 2, 200000));
  r->seek(1000, SEEK_SET);
  char c[10];
  // readAt leaves the position alone, so it stays at 1000.
  EXPECT_EQ(r->readAt(c, 10, 0), 10u);
  EXPECT_EQ(std::string(c, 10), data.substr(0, 10));
  EXPECT_EQ(r->pos(), 1000);
  EXPECT_EQ(r->seek(-10, SEEK_END), 8 * kChunk - 10);
  EXPECT_EQ(r->seek(5, SEEK_CUR), 8 * kChunk - 5);
  // The same bad position makes seek throw and Seek return -1.
  EXPECT_THROW(r->seek(-1, SEEK_SET), std::runtime_error);
  EXPECT_EQ(r->Seek(-1, SEEK_SET), -1);
  // Moving past the end is allowed, and a read there gives 0 bytes. A readAt that crosses the end
  // gives what is left, here 3 bytes.
  EXPECT_EQ(r->seek(10 * kChunk, SEEK_SET), 10 * kChunk);
  EXPECT_EQ(r->read(c, 10), 0u);
  EXPECT_EQ(r->readAt(c, 10, 8 * kChunk - 3), 3u);

  // Reads of whole chunks, with and without a short last chunk, from the start and from
  // the middle, and larger than one batch of the file.
  for (int64_t size : {int64_t(40 * kChunk + 123), int64_t(3 * kChunk), int64_t(kChunk - 1)}) {
    const std::string d = content(size);
    auto f = vOpenFile(s, upload("b.bin", d).ID);
    std::string all(size_t(size), '\0');
    size_t got = 0;
    while (got < all.size()) got += f->read(all.data() + got, all.size() - got);
    EXPECT_EQ(all, d) << size;
    EXPECT_EQ(f->read(c, 10), 0u);
    // The smallest size is below one chunk, so size - kChunk would be negative and no length for a
    // string.
    if (size > 2 * kChunk) {
      std::string mid(size_t(size - kChunk), '\0');
      EXPECT_EQ(f->readAt(mid.data(), mid.size(), kChunk), mid.size());
      EXPECT_EQ(mid, d.substr(size_t(kChunk))) << size;
    }
  }
}

TEST_F(VaultStore, LongAnswersDecryptTheNextBatchWhileOneIsWritten) {
  // 15 chunks go out in the first, growing writes; the rest in batches of 16 decrypted
  // ahead, the last one short.
  const std::string data = content(80 * kChunk + 777);
  const vEntry2 e = upload("a.bin", data, 40 * kChunk);
  // Each call opens its own reader, so no case starts from the position of the one before. The
  // recorder comes from the caller, who can look at the body even after an exception.
  auto serve = [&](http::Recorder& w, const std::string& range = "") {
    std::vector<std::pair<std::string, std::string>> h;
    if (!range.empty()) h.push_back({"Range", range});
    auto r = http::makeRequest("GET", "/a.bin", "", h);
    auto rd = vOpenFile(s, e.ID);
    vServeReader(w, *r, *rd, "", 0, "");
  };
  struct {
    // The end of a range is inclusive: 70000 to 4999999 is 4,930,000 bytes.
    const char* range;
    size_t from, len;
  } cases[] = {{"", 0, data.size()}, {"bytes=100-", 100, data.size() - 100}, {"bytes=70000-4999999", 70000, 4930000}};
  for (auto& c : cases) {
    http::Recorder w;
    serve(w, c.range);
    // Compared with EXPECT_TRUE so that a failure prints the length and not megabytes of data.
    EXPECT_TRUE(w.body == data.substr(c.from, c.len)) << c.range << ": " << w.body.size();
  }

  // A reader that leaves ends the answer where it left, the helper with it.
  struct Leaving : http::Recorder {
    int writes = 0;
    void write(std::string_view d) override {
      // Six writes get through: four growing ones with 15 chunks together, then two batches of 16,
      // which makes 47.
      if (++writes == 7) throw std::runtime_error("gone");
      Recorder::write(d);
    }
  } leaving;
  EXPECT_THROW(serve(leaving), std::runtime_error);
  EXPECT_TRUE(leaving.body == data.substr(0, 47 * kChunk)) << leaving.body.size();

  // Damage in the third batch ahead: the two before it go out whole, nothing of it.
  const std::string path = dir + "/" + e.ID + ".thv";
  std::string stored = slurp(path);
  // The batches ahead cover chunks 15 to 30, 31 to 46 and 47 to 62, so chunk 50 lies in the third.
  stored[size_t(kFileHeader + 50 * kChunkStored + 10)] ^= 1;
  writeFileSync(path, stored, 0600);
  http::Recorder w;
  EXPECT_EQ(outcome([&] { serve(w); }), "vaultBroken");
  EXPECT_TRUE(w.body == data.substr(0, 47 * kChunk)) << w.body.size();
}

TEST_F(VaultStore, NamesAndFreeNames) {
  // Only the piece after the last slash or backslash is kept, and blanks around it are cut off.
  // What is left must not be empty, a dot name, or hold a control character, colon or bar.
  struct {
    const char* in;
    const char* want;
  } cases[] = {{"a:b.txt", "badName"}, {"   ", "badName"}, {"..", "badName"},       {".", "badName"},
               {"a\x01.txt", "badName"}, {"a|b", "badName"}, {"a\\b\\c.txt", "c.txt"}, {"x/y/ z.txt ", "z.txt"},
               {"", "badName"},          {"報告 final.pdf", "報告 final.pdf"}};
  for (auto& c : cases) {
    std::string got;
    try {
      got = vCleanName(c.in);
    } catch (const apiErr& e) {
      got = e.code;
    }
    EXPECT_EQ(got, c.want) << c.in;
  }
  std::string n200;
  // The limit counts characters, not bytes: 200 of these take 600 bytes in UTF-8 and pass, one
  // more character is refused.
  for (int i = 0; i < 200; i++) n200 += "字";
  EXPECT_EQ(vCleanName(n200), n200);
  EXPECT_EQ(outcome([&] { vCleanName(n200 + "x"); }), "badName");

  std::vector<vEntry2> list;
  // Each name is chosen against the entries added so far, so the order of the calls below matters.
  auto add = [&](const std::string& name, const std::string& parent = "") {
    vEntry2 e;
    e.ID = vNewID();
    e.Parent = parent;
    e.Name = vFreeName(list, parent, name, "");
    list.push_back(e);
    return e;
  };
  EXPECT_EQ(add("x.txt").Name, "x.txt");
  // Names are compared without regard to case but keep the case they came in. That is why the
  // third x.txt gets 2: X (1).TXT already takes 1.
  EXPECT_EQ(add("X.TXT").Name, "X (1).TXT");
  EXPECT_EQ(add("x.txt").Name, "x (2).txt");
  EXPECT_EQ(add("x.txt", "other").Name, "x.txt");
  EXPECT_EQ(add(".bashrc").Name, ".bashrc");
  // The number goes before the last dot, even when that dot is the first character.
  EXPECT_EQ(add(".bashrc").Name, " (1).bashrc");
  EXPECT_EQ(add("a.tar.gz").Name, "a.tar.gz");
  EXPECT_EQ(add("a.tar.gz").Name, "a.tar (1).gz");
  // The id passed last is left out of the comparison, so an entry can be renamed to its own name
  // in another case.
  EXPECT_EQ(vFreeName(list, "", "X.txt", list[0].ID), "X.txt");  // itself ignored
}

TEST_F(VaultStore, ResumeRules) {
  std::string data = content(4 * kChunk + 100);
  http::Recorder w;
  vResumed r = vResume(w, s, "", 0, int64_t(data.size()), false);
  ASSERT_FALSE(r.up);
  auto up = vStartUpload(s, "", "a.bin", int64_t(data.size()));
  std::string uid = up->id;
  {
    // Of the 100,000 bytes, 65,536 are stored. The other 34,464 are neither a whole chunk nor the
    // end of the file and are dropped.
    std::unique_lock lk(up->mu);
    // 100,000 bytes that are not the end: refused after one whole chunk was stored.
    EXPECT_EQ(outcome([&] { vUploadPart(s, *up, bytesOf(data.substr(0, 100000))); }), "badAction");
    EXPECT_EQ(up->done, kChunk);
  }
  http::Recorder gap;
  vResumed g = vResume(gap, s, uid, 0, int64_t(data.size()), false);
  EXPECT_TRUE(g.handled);
  // The answer says how much is stored, so the sender can go on from there without starting over.
  EXPECT_EQ(gap.code, 409);
  EXPECT_EQ(parseJson(gap.body), (Json{{"error", "E:uploadGap:"}, {"have", kChunk}, {"uid", uid}}));
  {
    // The braces end c, and its lock on the upload with it, before the same upload is asked for
    // again.
    vResumed c = vResume(w, s, uid, kChunk, int64_t(data.size()), false);
    ASSERT_EQ(c.up, up);
    vUploadPart(s, *c.up, bytesOf(data.substr(kChunk, 2 * kChunk)));
  }
  http::Recorder again;  // the same part twice
  EXPECT_TRUE(vResume(again, s, uid, kChunk, int64_t(data.size()), false).handled);
  // The repeated part is answered with the 196,608 bytes already there and is not stored twice.
  EXPECT_EQ(parseJson(again.body)["have"], 3 * kChunk);
  // Another total or another person is another upload; an unknown one continues nothing.
  EXPECT_FALSE(vResume(w, s, uid, 0, 5, false).up);
  EXPECT_EQ(outcome([&] { vResume(w, s, uid, 3 * kChunk, 5, false); }), "badAction");
  EXPECT_EQ(outcome([&] { vResume(w, s, "unknownuploadid1", 2 * kChunk, int64_t(data.size()), false); }),
            "badAction");
  // The copy has the same key and folder and differs only in the person, so the refusal comes from
  // the person alone.
  auto other = std::make_shared<vSess>(*s);
  other->pid = "ub";
  EXPECT_EQ(outcome([&] { vResume(w, other, uid, 3 * kChunk, int64_t(data.size()), false); }), "badAction");
  {
    vResumed c = vResume(w, s, uid, 3 * kChunk, int64_t(data.size()), false);
    ASSERT_TRUE(c.up);
    // More than announced is refused.
    EXPECT_EQ(outcome([&] { vUploadPart(s, *c.up, bytesOf(data.substr(3 * kChunk) + "xx")); }), "badAction");
  }
  {
    // The refused part still left its whole chunk behind, so the upload goes on at 4 chunks with
    // the last 100 bytes.
    vResumed c = vResume(w, s, uid, 4 * kChunk, int64_t(data.size()), false);
    ASSERT_TRUE(c.up);
    vUploadPart(s, *c.up, bytesOf(data.substr(4 * kChunk)));
    vEntry2 e = vFinishUpload(s, c.up);
    EXPECT_EQ(readAll(*vOpenFile(s, e.ID)), data);
  }
  // The parent is checked at the end: a file id or an unknown id is no folder.
  auto bad = vStartUpload(s, "nosuchfolder0000", "b.txt", 3);
  vUploadPart(s, *bad, bytesOf("abc"));
  EXPECT_EQ(outcome([&] { vFinishUpload(s, bad); }), "noFolder");
  EXPECT_FALSE(pathExists(dir + "/" + bad->id + ".thv"));
  EXPECT_EQ(vIndexOf(s).size(), 1u);
}

TEST_F(VaultStore, BrokenBodyKeepsEarlierChunks) {
  std::string data = content(3 * kChunk);
  auto up = vStartUpload(s, "", "a.bin", int64_t(data.size()));
  std::unique_lock lk(up->mu);
  size_t sent = 0;
  // Delivers one chunk and 5,000 bytes, then throws as a dropped connection would.
  auto cut = [&](char* buf, size_t n) -> size_t {
    if (sent >= size_t(kChunk) + 5000) throw std::runtime_error("connection reset");
    size_t k = std::min(n, size_t(kChunk) + 5000 - sent);
    std::memcpy(buf, data.data() + sent, k);
    sent += k;
    return k;
  };
  EXPECT_EQ(outcome([&] { vUploadPart(s, *up, cut); }), "badAction");
  EXPECT_EQ(up->done, kChunk);
  // The file must end exactly after the whole chunk. Remains of the 5,000 bytes would push every
  // later chunk out of place.
  EXPECT_EQ(fileSize(up->tmp), kFileHeader + kChunkStored);
  vUploadPart(s, *up, bytesOf(data.substr(kChunk)));
  lk.unlock();
  EXPECT_EQ(readAll(*vOpenFile(s, vFinishUpload(s, up).ID)), data);
}

TEST_F(VaultStore, AFailedWriteEndsTheUpload) {
  // The file-size limit makes the write fail half-way, as a full disk does.
  std::string data = content(8 * kChunk);
  auto up = vStartUpload(s, "", "a.bin", int64_t(data.size()));
  std::string uid = up->id;
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  // By default this signal ends the process. Ignored, it lets the write return an error that the
  // store can handle.
  auto oldSig = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  // There is room for the header, three chunks and 100 bytes of the fourth. Only the soft limit is
  // lowered, so it can be raised again afterwards.
  small.rlim_cur = rlim_t(kFileHeader + 3 * kChunkStored + 100);
  ::setrlimit(RLIMIT_FSIZE, &small);
  std::string got;
  {
    std::unique_lock lk(up->mu);
    got = outcome([&] { vUploadPart(s, *up, bytesOf(data)); });
  }
  ::setrlimit(RLIMIT_FSIZE, &old);
  // Limit and signal apply to the whole process, so both are put back before the result is
  // checked.
  std::signal(SIGXFSZ, oldSig);
  EXPECT_EQ(got, "noAccess");
  // Unlike a broken body, a failed write drops the upload altogether, both its file and its entry
  // in vUploads.
  EXPECT_FALSE(pathExists(up->tmp));
  {
    std::lock_guard l(vaultMu);
    EXPECT_EQ(vUploads.count(uid), 0u);
  }
  // The next part at that id starts again from 0; a later offset continues nothing.
  http::Recorder w;
  EXPECT_EQ(outcome([&] { vResume(w, s, uid, 3 * kChunk, int64_t(data.size()), false); }), "badAction");
  EXPECT_FALSE(vResume(w, s, uid, 0, int64_t(data.size()), false).up);
}

TEST_F(VaultStore, FinishRefusesAFileOfTheWrongLength) {
  auto up = vStartUpload(s, "", "a.bin", 10);
  vUploadPart(s, *up, bytesOf("0123456789"));
  // Ten bytes are stored as 72 + 26 = 98. The four added here make the file 102 bytes long.
  std::ofstream(up->tmp, std::ios::app) << "junk";
  EXPECT_EQ(outcome([&] { vFinishUpload(s, up); }), "noAccess");
  EXPECT_FALSE(pathExists(up->tmp));
  EXPECT_FALSE(pathExists(dir + "/" + up->id + ".thv"));
}

TEST_F(VaultStore, SweeperDropsIdleUploadsButNotOneBeingWritten) {
  static TestClock& clk = *new TestClock(2'000'000'000);
  setClock(&clk);
  // The session from SetUp was timed by the earlier clock, so a new one is opened under this one.
  s = sess(amy, vaultUnlock(amy, "24681357"));
  auto idle = vStartUpload(s, "", "a.bin", 10);
  auto busy = vStartUpload(s, "", "b.bin", 10);
  // The held lock marks the upload as being written. The sweep runs on this same thread, so it has
  // to pass over the upload; waiting for the lock would hang here.
  std::unique_lock held(busy->mu);  // a part that takes over half an hour
  clk.advance(1801s);
  vaultSweepOnce();
  EXPECT_FALSE(pathExists(idle->tmp));
  EXPECT_TRUE(pathExists(busy->tmp));
  {
    std::lock_guard l(vaultMu);
    EXPECT_EQ(vUploads.count(idle->id), 0u);
    EXPECT_EQ(vUploads.count(busy->id), 1u);
  }
  vUploadPart(s, *busy, bytesOf("0123456789"));
  held.unlock();
  // The part just stored counts as use: 1000 idle seconds are under the half hour, though 2801
  // have passed since the upload began.
  clk.advance(1000s);
  vaultSweepOnce();
  s = sess(amy, vaultUnlock(amy, "24681357"));  // the sweeps also ended the idle session
  EXPECT_NO_THROW(vFinishUpload(s, busy));
  // After a restart no part survives.
  auto dead = vStartUpload(s, "", "c.bin", 10);
  // Age plays no part here: a part begun a moment ago goes too, so this must not run while uploads
  // are open. Finished files stay.
  vRemoveDeadParts();
  EXPECT_FALSE(pathExists(dead->tmp));
  EXPECT_TRUE(pathExists(dir + "/" + busy->id + ".thv"));
}

TEST_F(VaultStore, PartsOfOneUploadTakeTurns) {
  std::string data = content(4 * kChunk);
  auto up = vStartUpload(s, "", "a.bin", int64_t(data.size()));
  std::atomic<int> stored{0}, gaps{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 2; i++)
    ts.emplace_back([&] {
      http::Recorder w;
      // r keeps the lock until its thread is done. The second thread therefore waits, finds two
      // chunks stored where it meant to start at 0, and is told of the gap. Without the lock both
      // could write from offset 0.
      vResumed r = vResume(w, s, up->id, 0, int64_t(data.size()), false);
      if (r.handled) {
        gaps++;
        return;
      }
      if (r.up) {
        vUploadPart(s, *r.up, bytesOf(data.substr(0, 2 * kChunk)));
        stored++;
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(stored.load(), 1);
  EXPECT_EQ(gaps.load(), 1);
  EXPECT_EQ(up->done, 2 * kChunk);
}

TEST_F(VaultStore, IndexEditsSaveOnlyWithoutError) {
  vEdit(s, [](std::vector<vEntry2>& l) { l.push_back({"aaaaaaaaaaaaaaaa", "", "f", true, 0, 1}); });
  std::string before = slurp(dir + "/index.thv");
  EXPECT_EQ(outcome([&] {
              vEdit(s, [](std::vector<vEntry2>& l) {
                // The list is already emptied when the error comes, and still the file must keep
                // its old bytes.
                l.clear();
                throw E("noFolder");
              });
            }),
            "noFolder");
  EXPECT_EQ(slurp(dir + "/index.thv"), before);
  for (const char* bad : {"{}", "[1]", "[{\"id\":5,\"name\":\"x\"}]", "[{\"id\":\"a\"}]",
                          "[{\"id\":\"a\",\"name\":\"x\",\"size\":\"1\"}]", "[{\"id\":\"a\",\"name\":\"x\",\"dir\":1}]",
                          "[{\"id\":\"a\",\"name\":\"x\",\"size\":-1}]", "nope"}) {
    // The seal is valid each time and only the content is wrong: no array, an entry that is no
    // object, a missing name, a field of the wrong type, a negative size, or no JSON. The caller
    // gets the same code as for a damaged seal.
    writeFileSync(dir + "/index.thv", vSeal(master(), bad, indexLabel), 0600);
    EXPECT_EQ(outcome([&] { vIndexOf(s); }), "vaultBroken") << bad;
  }
  // The reverse case: a valid empty list under the wrong label is refused as well.
  writeFileSync(dir + "/index.thv", vSeal(master(), "[]", masterLabel), 0600);
  EXPECT_EQ(outcome([&] { vIndexOf(s); }), "vaultBroken");
}

}  // namespace
