// The application page's entry: loads every view, lists the page's deliberate globals, and starts
// the shell. Nothing else in the page is global.
import { api, errText } from './core/api.js';
import { EXT, EXT_TAB, dl, esc, extUrl, fmtBytes, fmtDur, fmtTime, q, raw, setExt, setExtTab, verLabel } from './core/format.js';
import { LANG, STANDALONE, setLang, setStandalone, t } from './core/lang.js';
import { ME, ME_INFO, NET, setNet } from './core/session.js';
import { hooks } from './core/hooks.js';
import { lsDel } from './core/storage.js';
import { STR, textsReady } from './core/strings.js';
import { invExpText } from './ui/household.js';
import { qrSvg } from './ui/qr.js';
import { closeSheet, confirmDelete, confirmRemoveDev } from './ui/sheets.js';
import { toast } from './ui/toast.js';
import { thZoomApply, thZoomOf } from './core/zoom.js';
import { TAB_LEAVE, autoLan, boot, wire } from './shell/boot.js';
import { thNative } from './shell/native.js';
import { PIN, pinShow } from './shell/lock.js';
import { DEVS, approveOpen, devicesDraw, devicesLoad, setDevs } from './views/manage.js';
import { loadPlanShares, shareForm } from './views/shares.js';
// Modules that only register what they do (listeners, tab loaders, pages).
import './ui/download.js';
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

// Names the browser tests reach from outside the page. Values are read live; the tests set a few.
var functions = {
  api, errText, dl, esc, extUrl, fmtBytes, fmtDur, fmtTime, q, raw, verLabel, t, lsDel, invExpText, qrSvg, toast,
  closeSheet, confirmDelete, confirmRemoveDev, autoLan, boot, pinShow, approveOpen, devicesDraw, devicesLoad,
  loadPlanShares, shareForm, thZoomApply, thZoomOf, thNative, mediaSheet, playVideo, videoThumbs, historySheet, notesHtml,
  vaultUploadFiles,
};
var values = {
  ME: [() => ME], ME_INFO: [() => ME_INFO], NET: [() => NET, setNet], PIN: [() => PIN], STR: [() => STR],
  TAB_LEAVE: [() => TAB_LEAVE], LANG: [() => LANG, setLang], STANDALONE: [() => STANDALONE, setStandalone],
  EXT: [() => EXT, setExt], EXT_TAB: [() => EXT_TAB, setExtTab], DEVS: [() => DEVS, setDevs],
  hooks: [() => hooks],
};
Object.assign(window, functions);
Object.keys(values).forEach(function (k) {
  Object.defineProperty(window, k, { get: values[k][0], set: values[k][1], configurable: true });
});

wire();
// The shell starts once the string tables have come (the head's script asked for them).
textsReady().then(boot);
