// The file browser's state, its per-folder show filter, the view settings and the natural sort.
import { api } from '../../core/api.js';
import { ME } from '../../core/session.js';
import { lsDel, lsGet, lsSet } from '../../core/storage.js';

// path: '' is the roots screen; stack holds {path, title, mode, fixed} entries ('' path = roots).
var BR = {
  path: '', title: '', stack: [], mode: 'roots', show: 'all', fixed: '', roots: null, rootsKey: '', seq: 0,
  favs: [], writable: false, noDl: false, items: [], shown: [], sel: null, drawn: false, stale: false,
};

var CLASSES = ['photo', 'video', 'doc', 'other'];

function lower(s) { return String(s || '').toLowerCase(); }
function isSpecial(p) { return String(p || '').indexOf('::') === 0; }
function isNas(p) { return /^smb:\/\//i.test(String(p || '')); }
function baseName(p) {
  var s = String(p || '').replace(/\/+$/, '');
  return s.slice(s.lastIndexOf('/') + 1) || s;
}

function classOf(it) {
  if (it.kind === 'image') return 'photo';
  if (it.kind === 'video') return 'video';
  if (it.doc) return 'doc';
  return 'other';
}
function parseShow(s) {
  if (!s || s === 'all') return CLASSES.slice();
  return String(s).split(',').filter(function (c) { return CLASSES.indexOf(c) >= 0; });
}
function showText(set) {
  var out = CLASSES.filter(function (c) { return set.indexOf(c) >= 0; });
  return !out.length || out.length === CLASSES.length ? 'all' : out.join(',');
}
// Only photos and/or videos make the photo wall.
function wallShow(s) {
  var set = parseShow(s);
  return set.length > 0 && set.every(function (c) { return c === 'photo' || c === 'video'; });
}

var PHONE_BACKUP = /(^|\/)(iPhone|Android) (備份|Backup|バックアップ)(\/|$)/i;
function legacyShow(path) {
  var v = lsGet('thMode:' + path);
  if (!v) return '';
  return v === 'album' ? 'photo' : v === 'videos' ? 'video' : '';
}
// The folder's filter: the person's stored choice, else a value an older page left on this
// device (moved to the person's settings and removed here), else the default.
function showFor(path) {
  var stored = ME && ME.show && ME.show[path];
  if (stored) return stored;
  var old = legacyShow(path);
  if (lsGet('thMode:' + path) !== null) lsDel('thMode:' + path);
  if (old) {
    saveShow(path, old);
    return old;
  }
  return PHONE_BACKUP.test(path) ? 'photo,video' : 'all';
}
function defaultShow(path) { return PHONE_BACKUP.test(path) ? 'photo,video' : 'all'; }
function saveShow(path, show) {
  var value = show === defaultShow(path) ? '' : show;
  if (ME) {
    ME.show = Object.assign({}, ME.show || {});
    if (value) ME.show[path] = value; else delete ME.show[path];
  }
  lsDel('thMode:' + path);
  return api('/rapi/me/show', { path: path, show: value }).catch(function () {});
}

// View settings per context: "files" for folders, "coll" for collections.
var VIEW_DEF = { files: { layout: 'small', sort: 'name', desc: false }, coll: { layout: 'list', sort: 'name', desc: false } };
function viewGet(ctx) {
  var v = null;
  try { v = JSON.parse(lsGet('thView:' + ctx) || 'null'); } catch (e) {}
  var d = VIEW_DEF[ctx] || VIEW_DEF.files;
  if (!v || typeof v !== 'object') return Object.assign({}, d);
  return {
    layout: ['list', 'small', 'big'].indexOf(v.layout) >= 0 ? v.layout : d.layout,
    sort: ['name', 'mtime', 'size', 'kind'].indexOf(v.sort) >= 0 ? v.sort : d.sort,
    desc: !!v.desc,
  };
}
function viewSet(ctx, v) { lsSet('thView:' + ctx, JSON.stringify(v)); }

// The collator is made at the first sort: making one loads the collation tables, a good part of
// the page's start on a slow phone, and only the Files tab sorts names.
var NAT;
function natCollator() {
  if (NAT === undefined) NAT = typeof Intl !== 'undefined' && Intl.Collator ? new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' }) : null;
  return NAT;
}
function natCmp(a, b) {
  if (natCollator()) return NAT.compare(a, b) || (a < b ? -1 : a > b ? 1 : 0);
  return a.toLowerCase() < b.toLowerCase() ? -1 : a.toLowerCase() > b.toLowerCase() ? 1 : 0;
}
var KIND_ORDER = ['folder', 'image', 'video', 'audio', 'pdf', 'doc', 'zip', 'file'];
function extOf(name) {
  var i = name.lastIndexOf('.');
  return i > 0 ? name.slice(i + 1).toLowerCase() : '';
}
function kindRank(k) { var i = KIND_ORDER.indexOf(k); return i < 0 ? KIND_ORDER.length : i; }
// Folders first; then the key, ties broken by name; descending reverses the comparison.
function sortItems(items, view) {
  var key = view.sort, sign = view.desc ? -1 : 1;
  var cmp = function (a, b) {
    var d = 0;
    if (key === 'size') d = (a.size || 0) - (b.size || 0);
    else if (key === 'mtime') d = (a.mtime || '') < (b.mtime || '') ? -1 : (a.mtime || '') > (b.mtime || '') ? 1 : 0;
    else if (key === 'kind') d = kindRank(a.kind) - kindRank(b.kind) || natCmp(extOf(a.name), extOf(b.name));
    return (d || natCmp(a.name, b.name)) * sign;
  };
  var folders = [], files = [];
  items.forEach(function (it) { (it.kind === 'folder' ? folders : files).push(it); });
  folders.sort(cmp);
  files.sort(cmp);
  return folders.concat(files);
}

// Every new screen load takes a number; replies for an older one are dropped.
function nextSeq() { return ++BR.seq; }
function current(seq) { return seq === BR.seq; }

export { BR, CLASSES, baseName, classOf, current, isNas, isSpecial, lower, natCmp, nextSeq, parseShow, saveShow, showFor, showText, sortItems, viewGet, viewSet, wallShow };
