#pragma once

// Start-up services of files, documents and search that the server start calls. Until they are built they
// only note that they were called.
namespace th {

// Task: empties trash entries past their keep time.
void trashSweeper();

}  // namespace th
