#pragma once
#include "files/trash.h"  // trashSweeper

// Start-up services of files, documents and search that the server start calls. Until they are built they
// only note that they were called.
namespace th {

// Task: keeps the search index of the base folder up to date.
void indexer();

}  // namespace th
