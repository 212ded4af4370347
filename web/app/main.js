// The application page's entry: lists the page's deliberate globals, hands the views' script the
// modules it imports (the shell asks for it, shell/boot.js), and starts the shell. Nothing else in the page is global.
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
// Modules that only register what they do (listeners).
import './ui/download.js';
// Every core, ui and shell module, for the views' script (views.js).
import * as mApi from './core/api.js';
import * as mBridge from './core/bridge.js';
import * as mFormat from './core/format.js';
import * as mHooks from './core/hooks.js';
import * as mInapp from './core/inapp.js';
import * as mLang from './core/lang.js';
import * as mSession from './core/session.js';
import * as mStorage from './core/storage.js';
import * as mStrings from './core/strings.js';
import * as mTextload from './core/textload.js';
import * as mTheme from './core/theme.js';
import * as mZoom from './core/zoom.js';
import * as mDom from './ui/dom.js';
import * as mDownload from './ui/download.js';
import * as mHousehold from './ui/household.js';
import * as mPicker from './ui/picker.js';
import * as mQr from './ui/qr.js';
import * as mSheets from './ui/sheets.js';
import * as mToast from './ui/toast.js';
import * as mUpload from './ui/upload.js';
import * as mBell from './shell/bell.js';
import * as mBoot from './shell/boot.js';
import * as mLock from './shell/lock.js';
import * as mNative from './shell/native.js';

// Names the browser tests reach from outside the page. Values are read live; the tests set a few.
var functions = {
  api, errText, dl, esc, extUrl, fmtBytes, fmtDur, fmtTime, q, raw, verLabel, t, lsDel, invExpText, qrSvg, toast,
  closeSheet, confirmDelete, confirmRemoveDev, autoLan, boot, pinShow, thZoomApply, thZoomOf, thNative,
};
var values = {
  ME: [() => ME], ME_INFO: [() => ME_INFO], NET: [() => NET, setNet], PIN: [() => PIN], STR: [() => STR],
  TAB_LEAVE: [() => TAB_LEAVE], LANG: [() => LANG, setLang], STANDALONE: [() => STANDALONE, setStandalone],
  EXT: [() => EXT, setExt], EXT_TAB: [() => EXT_TAB, setExtTab], hooks: [() => hooks],
};
Object.assign(window, functions);
Object.keys(values).forEach(function (k) {
  Object.defineProperty(window, k, { get: values[k][0], set: values[k][1], configurable: true });
});

// The views' script names a module by its path as imported ("../core/api.js", "../../ui/dom.js").
var MODS = {
  'core/api.js': mApi, 'core/bridge.js': mBridge, 'core/format.js': mFormat, 'core/hooks.js': mHooks,
  'core/inapp.js': mInapp, 'core/lang.js': mLang, 'core/session.js': mSession, 'core/storage.js': mStorage,
  'core/strings.js': mStrings, 'core/textload.js': mTextload, 'core/theme.js': mTheme, 'core/zoom.js': mZoom,
  'ui/dom.js': mDom, 'ui/download.js': mDownload, 'ui/household.js': mHousehold, 'ui/picker.js': mPicker,
  'ui/qr.js': mQr, 'ui/sheets.js': mSheets, 'ui/toast.js': mToast, 'ui/upload.js': mUpload,
  'shell/bell.js': mBell, 'shell/boot.js': mBoot, 'shell/lock.js': mLock, 'shell/native.js': mNative,
};
window.thReq = function (p) {
  var m = MODS[String(p).replace(/^(\.\.\/)+/, '')];
  if (!m) throw new Error('the views import a module the page does not hand them: ' + p);
  return m;
};

wire();
// The shell starts once the string tables have come (the head's script asked for them).
textsReady().then(boot);
