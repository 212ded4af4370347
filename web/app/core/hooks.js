// Hooks that views not in this build fill in: each is a function, or absent while its view is
// missing. The shell and the household views ask for them by name and skip what is absent.
//   smartAvailable() · smartSub() · smartLoad() · admPage_smart(box) · browseStale() · nasPathLabel(path) · vaultOpen() · boomOpen() ·
//   aiConsentOpen() · aiConsentLoad(redraw) · aiConsentShown() · aiConsentSub() · aiSub() · aiSubLoad(redraw) · vqSheet() · dlaOpen() · zoomRow() · admPage_net(box) · admPage_system(box) ·
//   admPage_storage(box) · mirrorCardShow() (the second-copy card into view) · admWarnLoad() ·
//   updatedCheck() (the sheet after an update, once the signed-in device is known)
// The Files tab hands over to the views of its media and albums, and to views still to come:
//   photoWall(box, screen) · albumsScreen(box, screen) · photoView(items, item, opts) ·
//   mediaSheet(item, opts) · docView(item, opts) · videoThumbs(box, items) · albumAdd(items) ·
//   albumSel() (what the selection bar offers in an album view or while picking for one) ·
//   albumOpen(path, title) (a notice's album link); fileInfo(item, back) (the caption panel); still to come:
//   copyTo(items) · vaultMove(items) · vaultRow(box) · nasAdd()
// The Vault tab hands over to the vault's viewer and import picker: vaultFileOpen(item, items) ·
//   vaultAddOpen() ("+ Add from Tarnhold")
// The app bridge's events for views: appEvents[name](data); and appRows(), approveCode(code),
// backupRefresh(), viewerOpen(), viewerClose(), vaultViewerClose(), dlDest(), dlOpen(folder), vaultImportPoll().
var hooks = {};

export { hooks };
