#pragma once
#include <string>

#include "household/records.h"
#include "server/errors.h"

// Copying and moving items between local folders and network folders, over the virtual file
// tree. Nothing is ever overwritten: the new item takes the first free name in the
// destination folder. A failed copy keeps the source; a move removes its source only after
// the copy succeeded (a local source into the trash of its root, a network one outright).
namespace th {

// An error that comes with the new item's path: a move whose copy succeeded but whose
// source could not be removed (both stay), or a rename inside one share that failed.
struct vMoveErr : apiErr {
  std::string path;
  vMoveErr(const apiErr& cause, std::string p) : apiErr(cause.code, cause.param, cause.status), path(std::move(p)) {}
};

// Copies (copy) or moves the item src, a local or an smb:// path, into the folder dst, in
// either form; returns the new item's path. The source is checked before the destination:
// protected for a share or network-folder root (copies too) and for a protected local item
// (moves only), noDownload for a local source the device may not download; then badAction
// for a network destination listing shares, noFolder for a local one that is no folder,
// moveInto for a folder copied or moved into itself or below itself (and for a move inside
// one share into the folder already holding it). A move inside one share is one rename.
// Throws apiErr (vMoveErr where a path comes with the error).
std::string vMove(const Device& d, const std::string& src, const std::string& dst, bool copy);

}  // namespace th
