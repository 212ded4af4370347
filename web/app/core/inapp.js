// Whether the page runs inside the companion app: its message handler is there. Imports nothing,
// so that the head's script stays small.
function hasHandler() {
  try { return !!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.thapp); } catch (e) { return false; }
}
var IN_APP = hasHandler();

export { IN_APP };
