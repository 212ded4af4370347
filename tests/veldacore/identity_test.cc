/*
 * Checks the identity key and the store of paired peers against real folders, looking at what the
 * calls return and at the bytes, names and permission bits left on disk. LoadOrCreateIdentity must
 * give one stable key per folder: on a second call, from racing processes and after a damaged file
 * was replaced. OpenPeerStore reads peers.json once, then Add and Delete change list and file
 * together, and a failed Add leaves the list as it was. Damaged content is kept under a ".broken-"
 * name, not dropped. Tests work in fresh temporary folders, so exact folder listings also catch
 * leftover temporary files.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "base/codec.h"
#include "base/fs.h"
#include "base/json.h"
#include "support/tempdir.h"
#include "veldacore/core/identity.h"
#include "veldacore/p2p_fixture.h"

using namespace velda;
using th::test::TempDir;
using th::test::TestPeer;

namespace {


std::string slurp(const std::string& path) { return th::readFile(path).data; }

// Masks off the file type, so results compare directly with octal modes. The struct starts zeroed:
// a path that cannot be read gives 0, which matches no mode expected here.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// The chmod sets the exact bits whatever the umask is. The 0600 default matters for identity
// files, since wider modes are refused with a different error than bad content.
void put(const std::string& path, const std::string& bytes, mode_t mode = 0600) {
  th::writeFileDirect(path, bytes, mode);
  chmod(path.c_str(), mode);
}

}  // namespace

TEST(Identity, CreatedOnceThenLoaded) {
  TempDir t;
  // Two levels deep, with neither made by the test, so the call has to create the parent too.
  std::string dir = t.file("data/p2p");
  auto key = LoadOrCreateIdentity(dir);
  EXPECT_EQ(modeOf(dir), 0700u);
  std::string file = dir + "/identity.json";
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(slurp(file), "{\"private_key\":\"" + th::b64Encode(key.marshal()) + "\"}\n");
  EXPECT_EQ(th::test::folderNames(dir), std::vector<std::string>{"identity.json"});
  EXPECT_EQ(LoadOrCreateIdentity(dir), key);
  EXPECT_EQ(slurp(file), "{\"private_key\":\"" + th::b64Encode(key.marshal()) + "\"}\n");
}

TEST(Identity, OpenPermissionsStopTheStartAndLeaveTheFile) {
  TempDir t;
  auto key = LoadOrCreateIdentity(t.path());
  std::string file = t.file("identity.json"), before = slurp(file);
  // Group read, other read, and group read and write: one bit outside the owner's is enough to be
  // refused.
  for (mode_t m : {0640, 0604, 0660}) {
    chmod(file.c_str(), m);
    try {
      LoadOrCreateIdentity(t.path());
      ADD_FAILURE() << "mode " << m << " was accepted";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), "identity file " + file + " is accessible to other users (expected 0600)");
      // The two failures must stay apart: a broken file gets moved aside and replaced, while one
      // that is merely too open has to stay, as the checks below confirm.
      EXPECT_FALSE(e.is(ErrBrokenIdentity));
    }
    EXPECT_EQ(slurp(file), before);
    EXPECT_EQ(modeOf(file), m);
  }
  // Stricter than 0600 is accepted, so the rule concerns group and other bits, not equality with
  // 0600.
  chmod(file.c_str(), 0400);
  EXPECT_EQ(LoadOrCreateIdentity(t.path()), key);
}

TEST(Identity, BrokenFileIsMovedAsideAndReplaced) {
  TestPeer p;
  // The explicit length is needed because the literal holds zero bytes; without it the string
  // would end at the first one.
  std::string rsaKey = th::b64Encode(std::string("\x08\x00\x12\x02\x30\x00", 6));
  // Valid base64 around a key that stops after 30 bytes, so the failure comes from decoding the
  // key and not the text.
  std::string cut = th::b64Encode(p.key.marshal().substr(0, 30));
  const char* cases[] = {"not json", "[]", "{\"private_key\":5}", "{\"private_key\":\"@@@@\"}", "{\"private_key\":\"\"}"};
  std::vector<std::string> contents(std::begin(cases), std::end(cases));
  contents.push_back("{\"private_key\":\"" + rsaKey + "\"}");
  contents.push_back("{\"private_key\":\"" + cut + "\"}");
  for (auto& c : contents) {
    TempDir t;
    std::string file = t.file("identity.json");
    put(file, c);
    time_t before = time(nullptr);
    auto key = LoadOrCreateIdentity(t.path());
    auto files = th::test::folderNames(t.path());
    ASSERT_EQ(files.size(), 2u) << c;
    EXPECT_EQ(files[0], "identity.json");
    ASSERT_TRUE(files[1].starts_with("identity.json.broken-")) << files[1];
    // "identity.json" is 13 characters and ".broken-" 8, so the time in Unix seconds starts at
    // offset 21. The clock readings around the call bound it from both sides.
    long secs = std::stol(files[1].substr(21));
    EXPECT_GE(secs, before);
    EXPECT_LE(secs, time(nullptr));
    EXPECT_EQ(slurp(t.file(files[1])), c);
    EXPECT_EQ(modeOf(file), 0600u);
    // A second load must find the replacement on disk; a key made only in memory would differ
    // here.
    EXPECT_EQ(LoadOrCreateIdentity(t.path()), key);
  }
}

TEST(Identity, ProcessesRacingOnOneFolderAgree) {
  TempDir t;
  std::string dir = t.file("state");
  constexpr int kProcs = 8;
  int fds[kProcs][2];
  pid_t pids[kProcs];
  // Each child waits on a shared pipe so that all start together.
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  for (int i = 0; i < kProcs; i++) {
    ASSERT_EQ(pipe(fds[i]), 0);
    pids[i] = fork();
    ASSERT_GE(pids[i], 0);
    if (pids[i] == 0) {
      // A child's own copy of the write end would keep the pipe open, and the read below would
      // never see its end.
      close(go[1]);
      char c;
      (void)!read(go[0], &c, 1);
      std::string out;
      try {
        out = th::hexEncode(LoadOrCreateIdentity(dir).marshal());
      } catch (const std::exception& e) {
        out = std::string("error: ") + e.what();
      }
      (void)!write(fds[i][1], out.data(), out.size());
      // Leaves without unwinding, so the child neither removes the shared TempDir nor runs on into
      // the rest of the test, and does not flush output buffers copied from the parent.
      _exit(0);
    }
    // With the parent's copy closed before the next fork, child i alone holds this write end, and
    // the read loop below ends when that child exits.
    close(fds[i][1]);
  }
  close(go[0]);
  close(go[1]);  // wakes every child at once
  std::set<std::string> keys;
  for (int i = 0; i < kProcs; i++) {
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[i][0], buf, sizeof buf)) > 0) out.append(buf, n);
    close(fds[i][0]);
    int st = 0;
    waitpid(pids[i], &st, 0);
    // Key text is hex and has no "r", so this search cannot mistake a key for an error.
    EXPECT_EQ(out.find("error"), std::string::npos) << out;
    keys.insert(out);
  }
  EXPECT_EQ(keys.size(), 1u);
  EXPECT_EQ(th::test::folderNames(dir), std::vector<std::string>{"identity.json"});
  // Ties the agreed key to the file: a later load must give the same one the children reported.
  EXPECT_EQ(th::hexEncode(LoadOrCreateIdentity(dir).marshal()), *keys.begin());
}

TEST(PeerStore, AddListGetDeleteAndTheFile) {
  TempDir t;
  TestPeer a, b;
  auto s = OpenPeerStore(t.path());
  EXPECT_TRUE(s->List().empty());
  EXPECT_FALSE(th::pathExists(t.file("peers.json")));
  s->Add(b.record(2));
  EXPECT_THROW(s->Add({7, a.text, {a.quic(1)}}), Error);  // refused: nothing stored
  EXPECT_EQ(s->List().size(), 1u);
  s->Add(a.record(1));
  // Addresses 9, 3, 9 become 3, 9: sorted, with the repeat dropped. The earlier address 1 is gone,
  // so a second Add replaces and does not merge.
  PeerRecord messy{1, a.text, {a.quic(9), a.quic(3), a.quic(9)}};
  s->Add(messy);  // replaces the earlier record of a, normalised
  EXPECT_EQ(s->Get(a.text)->Addrs, (std::vector<std::string>{a.quic(3), a.quic(9)}));
  EXPECT_EQ(s->Get("12D3KooWunknown"), std::nullopt);

  auto list = s->List();
  ASSERT_EQ(list.size(), 2u);
  // b was added first, so this order comes from sorting by id and not from insertion.
  EXPECT_LT(list[0].PeerID, list[1].PeerID);

  std::string file = t.file("peers.json");
  EXPECT_EQ(modeOf(file), 0600u);
  // Builds the expected file byte by byte: two-space indents, fixed key order, no comma after the
  // last item and a newline at the end.
  std::string want = "[\n";
  for (size_t i = 0; i < list.size(); i++) {
    want += "  {\n    \"version\": 1,\n    \"peer_id\": \"" + list[i].PeerID + "\",\n    \"addrs\": [\n";
    for (size_t j = 0; j < list[i].Addrs.size(); j++)
      want += "      \"" + list[i].Addrs[j] + "\"" + (j + 1 < list[i].Addrs.size() ? ",\n" : "\n");
    want += std::string("    ]\n  }") + (i + 1 < list.size() ? ",\n" : "\n");
  }
  want += "]\n";
  EXPECT_EQ(slurp(file), want);
  EXPECT_EQ(OpenPeerStore(t.path())->List(), list);

  std::string before = slurp(file);
  try {
    // A temporary peer has a fresh key, so its id cannot be in the store.
    s->Delete(TestPeer().text);
    ADD_FAILURE() << "unknown id deleted";
  } catch (const Error& e) {
    EXPECT_TRUE(e.is(ErrPeerNotPaired));
    EXPECT_EQ(std::string(e.what()), "peer not paired");
  }
  EXPECT_EQ(slurp(file), before);
  s->Delete(a.text);
  s->Delete(b.text);
  // Removing the last peer leaves an empty array; the file itself stays.
  EXPECT_EQ(slurp(file), "[]\n");
  EXPECT_EQ(th::test::folderNames(t.path()), std::vector<std::string>{"peers.json"});

  // Fifty ids: the list and the file in one byte order.
  std::vector<std::string> ids;
  for (int i = 0; i < 50; i++) {
    TestPeer p;
    s->Add(p.record(1));
    ids.push_back(p.text);
  }
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> listed, filed;
  for (auto& r : s->List()) listed.push_back(r.PeerID);
  for (auto& j : th::parseJson(slurp(file))) filed.push_back(j["peer_id"].get<std::string>());
  EXPECT_EQ(listed, ids);
  EXPECT_EQ(filed, ids);

  // A save that fails at the rename (the file's place taken by a folder that is not empty)
  // says so, keeps the store as it was and leaves no temporary file behind.
  ASSERT_EQ(::unlink(file.c_str()), 0);
  // A rename cannot replace a folder with a file, so the save gets as far as its last step and
  // fails there.
  ASSERT_EQ(::mkdir(file.c_str(), 0700), 0);
  put(file + "/keep", "x");
  TestPeer late;
  std::string err = th::test::errorOf([&] { s->Add(late.record(1)); });
  EXPECT_EQ(err.rfind("rename ", 0), 0u) << err;
  EXPECT_FALSE(s->Get(late.text));
  EXPECT_EQ(s->List().size(), ids.size());
  EXPECT_EQ(th::test::folderNames(t.path()), std::vector<std::string>{"peers.json"});
  EXPECT_EQ(th::test::folderNames(file), std::vector<std::string>{"keep"});
}

TEST(PeerStore, OpenKeepsWhatIsValidAndMovesABrokenFileAside) {
  TestPeer a, b;
  std::string valid = th::dumpJson(peerRecordJson(a.record(1)));
  std::string bOld = th::dumpJson(peerRecordJson(b.record(1)));
  std::string bNew = th::dumpJson(peerRecordJson(b.record(2)));
  std::string invalid = th::dumpJson(peerRecordJson({1, a.text, {"/ip4/1.2.3.4/tcp/1/p2p/" + a.text}}));
  std::string bExtra = "{\"note\":{\"a\":[1,{\"b\":null}]},\"version\":1,\"peer_id\":\"" + b.text +
                       "\",\"addrs\":[\"" + b.quic(1) + "\"],\"later\":[]}";
  std::string bTwice = "{\"version\":1,\"version\":1,\"peer_id\":\"" + b.text + "\",\"addrs\":[\"" + b.quic(1) + "\"]}";
  std::string unknownX = "{\"version\":1,\"peer_id\":\"x\",\"addrs\":[\"/x\"],\"extra\":1}";
  // `count` is the number of records listed after opening. `broken` means the text as a whole is
  // not one JSON array, so the file itself is moved; otherwise only the entries in `aside` are
  // copied out, with their text unchanged.
  struct Case {
    std::string content;
    size_t count;
    bool broken;
    std::vector<std::string> aside;  // the entries kept beside the store
  } cases[] = {
      {"{}", 0, true, {}},
      {"", 0, true, {}},
      {"[" + valid + "] []", 0, true, {}},
      {"[" + valid + "," + unknownX + "]", 1, false, {unknownX}},
      {"[" + valid + "," + invalid + "]", 1, false, {invalid}},
      {"[" + bOld + "," + valid + "," + bNew + "]", 2, false, {}},
      {"[" + valid + ", " + bExtra + "]", 2, false, {}},
      {"[ " + bTwice + " , 5,\n" + valid + " ]", 1, false, {bTwice, "5"}},
      {"[]", 0, false, {}},
  };
  for (auto& c : cases) {
    TempDir t;
    std::string file = t.file("peers.json");
    put(file, c.content);
    auto s = OpenPeerStore(t.path());
    EXPECT_EQ(s->List().size(), c.count) << c.content;
    EXPECT_EQ(s->setAside().size(), c.aside.size()) << c.content;
    auto files = th::test::folderNames(t.path());
    // A broken file was renamed and a clean one needs no companion, so both leave one name; only a
    // readable file with refused entries leaves two.
    ASSERT_EQ(files.size(), c.broken || c.aside.empty() ? 1u : 2u) << c.content;
    if (c.broken) {
      EXPECT_TRUE(files[0].starts_with("peers.json.broken-")) << c.content;
      EXPECT_EQ(slurp(t.file(files[0])), c.content);
      continue;
    }
    EXPECT_EQ(files[0], "peers.json");
    EXPECT_EQ(slurp(file), c.content);  // opening never rewrites
    if (c.aside.empty()) continue;
    EXPECT_TRUE(files[1].starts_with("peers.json.broken-")) << c.content;
    // Refused entries form an array of their own, one to a line: for bTwice and 5 that is "[",
    // then bTwice and a comma, then 5, then "]". The odd spacing between entries in the source is
    // not carried over.
    std::string want = "[";
    for (size_t i = 0; i < c.aside.size(); i++) want += (i ? ",\n  " : "\n  ") + c.aside[i];
    EXPECT_EQ(slurp(t.file(files[1])), want + "\n]\n");
  }
  // For a repeated id the later entry wins: bOld has one address and bNew two, so two are
  // expected.
  TempDir t;
  put(t.file("peers.json"), "[" + bOld + "," + bNew + "]");
  EXPECT_EQ(OpenPeerStore(t.path())->Get(b.text)->Addrs.size(), 2u);
}
