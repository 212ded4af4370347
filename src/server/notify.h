#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "household/records.h"

// Notices per person key ("@owner" or a person's ID), newest first, kept in
// <data>/notify.json apart from the state. At most 100 per person and none older than 90
// days, both applied when a notice is added to that person.
//
// One notification mutex guards the table, loaded once per process; it is never held
// while the state lock is taken, so notifyAdd may be called inside or outside mutate.
// Nothing here reports failure: a save that fails keeps the change in memory.
namespace th {

struct Notice {
  std::string ID{}, Kind{}, From{}, Name{}, Path{};
  bool Dir = false;
  std::string Perm{}, Share{};
  int64_t Time = 0;
  bool Read = false;
  template <class V> void visit(V& v) {
    v("id", ID); v("kind", Kind); v("from", From); v("name", Name); v("path", Path, kOmitEmpty);
    v("dir", Dir, kOmitEmpty); v("perm", Perm, kOmitEmpty); v("share", Share, kOmitEmpty); v("time", Time);
    v("read", Read, kOmitEmpty);
  }
};

constexpr size_t kNoticeMax = 100;
constexpr int64_t kNoticeAge = 90 * 86400;

// Adds a notice for the person key (a fresh ID; the current time when Time is 0). An
// empty key stores nothing.
void notifyAdd(std::string_view key, Notice n);
// The device person's notices as the client sees them ("gone" set on share notices whose
// share no longer reaches the person), and how many are unread.
std::pair<Json, int64_t> notifyList(const Device& d);
int64_t notifyUnread(const Device& d);
// Marks one notice read, or every notice of the person when id is empty.
void notifyRead(const Device& d, std::string_view id);
// The name a device's account is shown under: its person's account name, else its own.
std::string accountName(const Device& d);

// /rapi/notify/list and /rapi/notify/read.
void registerNotifyRoutes();
// Drops the table in memory so the next use reads the current data folder (tests only).
void notifyResetForTest();

}  // namespace th
