#pragma once
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "base/http/http.h"
#include "household/records.h"

// Demo mode: a public, read-only demonstration household. A person "展示" with its own
// folder and one never-expiring invite of kind "demo" that any number of devices may use;
// sample photos from the boot partition of a prepared board, ready-made captions, and demo
// devices removed after a day. Decided once per process.
namespace th {

// TARNHOLD_DEMO is exactly "1", or the marker "<boot>/Tarnhold-demo.txt" is a regular file.
bool demoModeOn();
// The boot partition of a prepared board: only as root, outside container mode and with
// "/opt/tarnhold/tarnhold" installed, the first of /boot/firmware and /boot holding a
// "config.txt"; "" otherwise.
std::string demoBootDir();
// Starts the demo task when demo mode is on (the server start calls it once).
void demoInit();

// A guest device of the demo person while demo mode is on.
bool demoDevice(const Device& d);
// Throws demoReadOnly for a demo device's request that could change anything: the refused
// families whatever the method, any method but GET and HEAD, and every route that changes
// something whatever its method. The PIN lock and keep-alive, the video position, read
// notices and logout pass.
void demoGuard(const http::Request& r, const std::string& path);

// The demo invitation link for the app, "" until it carries the peer-to-peer pairing code.
std::string demoLink();
// Adds the peers that joined through the demo invite within the last day.
void demoKeepPeers(std::set<std::string>& keep);
// Notes a peer that joined through the demo invite.
void demoNotePeer(const std::string& peer);

// Makes sure the demo person, the secret and the one demo invite exist. Throws noBase
// before the first-run setup chose a base folder, or the person's error.
void demoEnsure();
// Removes demo devices paired more than a day ago and all but the 300 newest, and
// peer-to-peer joins older than a day.
void demoSweep();
// Unpacks "<boot>/tarnhold-demo-photos.tar" into the demo folder and deletes it; a failed
// unpack keeps the archive for the next start.
void demoImportBootTar();
struct UntarResult {
  int files = 0;      // regular files written
  std::string error;  // "" when the archive was read to its end
};
// Unpacks a tar archive into folder: entries that would land outside it, "._" and
// ".DS_Store" entries, links and devices are skipped; files keep their modification time.
UntarResult demoUntar(const std::string& archivePath, const std::string& folder);
// Stores the captions of "<demo folder>/.tarnhold-demo-captions.json" that the index does
// not hold yet.
void demoImportCaptions();

// Registers /rapi/admin/demo and hands demoDevice to the PIN lock.
void registerDemoRoutes();

// Tests only: decides demo mode and the boot folder without looking at the process.
void demoSetForTest(bool on, const std::string& bootDir = "");

}  // namespace th
