#pragma once
#include <string>
#include <vector>

#include "base/json.h"

// One person's assistant settings as the state keeps them under "ai" (person key -> record).
namespace th {

struct AISet {
  bool Enabled = false;
  std::string Key;                   // a provider key of an old version; never written, wiped at start
  std::vector<std::string> Folders;  // the folders the assistant may see, as resolved paths
  bool SendImages = false;
  std::string Model;     // "" for the default answer model
  std::string CapModel;  // "" for the default caption model
  Json extra;  // keys of later versions, written back unchanged
  template <class V> void visit(V& v) {
    v("enabled", Enabled); v("key", Key, kOmitEmpty); v("folders", Folders); v("sendImages", SendImages);
    v("model", Model, kOmitEmpty); v("capModel", CapModel, kOmitEmpty);
  }
};

}  // namespace th
