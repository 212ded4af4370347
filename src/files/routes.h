#pragma once

namespace th {

// Every /rapi/ route of the file library: roots and listing, sending and upload, the file
// operations and the trash.
void registerFileRoutes();

}  // namespace th
