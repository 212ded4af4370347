// Hooks that views not in this build fill in: each is a function, or absent while its view is
// missing. The shell and the household views ask for them by name and skip what is absent.
//   smartAvailable() · browseStale() · nasPathLabel(path) · vaultOpen() · boomOpen() ·
//   aiConsentOpen() · vqSheet() · dlaOpen() · zoomRow() · admPage_net(box) · admPage_system(box)
var hooks = {};

export { hooks };
