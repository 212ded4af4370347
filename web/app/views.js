// The views' entry: every tab's and page's module, in a script of its own that the application's
// script asks for once it has started (main.js), so that the first screen is read, compiled and
// shown without them. Its imports of the core, ui and shell modules are left out of this bundle
// and answered at run time by the application's own modules (main.js, window.thReq), so both
// scripts share one copy of each. The shell waits for it before it enters the tabs.
import { DEVS, approveOpen, devicesDraw, devicesLoad, setDevs } from './views/manage.js';
import { loadPlanShares, shareForm } from './views/shares.js';
import './views/invite.js';
import './views/persons.js';
import './views/accounts.js';
import './views/rules.js';
import './views/settings.js';
import './views/phone.js';
import './views/files/browse.js';
import './views/files/doc.js';
import './views/files/search.js';
import './views/wall.js';
import './views/viewer.js';
import './views/albums.js';
import './views/downloads.js';
import './views/boom.js';
import './views/update.js';
import './views/feed.js';
import './views/smart/admin.js';
import './views/smart/home.js';
import './views/tools.js';
import { vaultUploadFiles } from './views/vault.js';
import './views/vaultview.js';
import './views/vaultmove.js';
import './views/mirror.js';
import './views/social.js';
import './views/power.js';
import './views/houseai.js';
import { historySheet, notesHtml } from './views/notes.js';
import { mediaSheet, videoThumbs } from './views/media.js';
import { playVideo } from './views/play.js';

// Names the browser tests reach from outside the page (main.js lists the shell's).
Object.assign(window, {
  approveOpen, devicesDraw, devicesLoad, loadPlanShares, shareForm, mediaSheet, playVideo, videoThumbs, historySheet,
  notesHtml, vaultUploadFiles,
});
Object.defineProperty(window, 'DEVS', { get: () => DEVS, set: setDevs, configurable: true });
