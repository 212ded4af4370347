#pragma once
#include <string>

namespace th {

// A hold on the writes below one folder: while it is set, writeFileSync and writeFileDirect of
// a path below it do nothing and return as if they had written, except on a thread inside a
// WriteHoldPass. holdWritesBelow("") ends the hold.
void holdWritesBelow(const std::string& dir);
bool writesHeld(const std::string& path);
struct WriteHoldPass {
  WriteHoldPass();
  ~WriteHoldPass();
  WriteHoldPass(const WriteHoldPass&) = delete;
  WriteHoldPass& operator=(const WriteHoldPass&) = delete;
};

}  // namespace th
