#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"

// The household captioning settings as the state keeps them under "houseAI" (absent until
// first changed); read and changed through houseGet and houseMutate of ai/house.h.
namespace th {

struct HouseAI {
  std::string Key;      // the cloud key, sealed; never sent to a client
  std::string KeyTail;  // the plain key's last 4 characters
  bool On = false;
  std::vector<std::string> Folders;  // the owner's old folder choice, read once by the migration
  double CapUSD = 0;    // monthly cap in US dollars; 0: none
  std::string Model;    // "" for the default model
  std::string Month;    // "YYYY-MM" that Spent and Done count
  double Spent = 0;
  int64_t Done = 0;
  std::string Err;      // the last service error code, or "cap"
  int64_t PubAt = 0;    // Unix s of the last connection seen from the public internet
  std::string PubIP;
  bool Docs = false;
  Json extra;  // keys of later versions, written back unchanged
  template <class V> void visit(V& v) {
    v("key", Key, kOmitEmpty); v("keyTail", KeyTail, kOmitEmpty); v("on", On); v("folders", Folders);
    v("capUsd", CapUSD); v("model", Model, kOmitEmpty); v("month", Month); v("spent", Spent); v("done", Done);
    v("err", Err, kOmitEmpty); v("pubAt", PubAt, kOmitEmpty); v("pubIp", PubIP, kOmitEmpty);
    v("docs", Docs, kOmitEmpty);
  }
};

}  // namespace th
