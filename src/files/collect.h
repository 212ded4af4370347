#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "files/roots.h"

// Collections: every video or every document below a root, newest first, kept for 30 s.
namespace th {

struct Collection {
  std::vector<Item> items;  // at most 5,000, by "mtime" text newest first, walk order among equals
  bool truncated = false;   // more matching files exist than were taken
};
// Walks root (skipping the persons' private folders, and names beginning with "." or "$"
// below it); an answer made less than 30 s ago for the same kind and root is reused.
Collection collectFiles(const std::string& root, const std::string& kind);
// "video": kindOf is video; "doc": a document name; any other kind matches nothing.
bool wantKind(std::string_view name, std::string_view kind);
// Forgets every cached collection (the household rules call it when adminSees changes).
void collectCacheReset();

// /rapi/collect
void registerCollectRoutes();

}  // namespace th
