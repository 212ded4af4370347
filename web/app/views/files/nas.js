// Network shares of the roots screen: their rows, the add and settings sheet, the unlock sheet
// and removal. Every name, address and account is inserted escaped.
import { api } from '../../core/api.js';
import { esc } from '../../core/format.js';
import { hooks } from '../../core/hooks.js';
import { t } from '../../core/lang.js';
import { $ } from '../../ui/dom.js';
import { closeSheet, confirmSheet, openSheet } from '../../ui/sheets.js';
import { toast, toastErr } from '../../ui/toast.js';
import './nasname.js';

function nasRowHtml(m, i) {
  var sub = (m.addr || '') + (m.user ? ' · ' + m.user : '') + (m.locked ? t('nas.lockedTail') : '');
  return '<div class="row nasrow" role="button" tabindex="0" data-mount="' + i + '"><span class="ico">🖧</span><span class="tx"><b class="nm">' +
    esc(m.name || m.addr) + '</b><span class="muted">' + esc(sub) + '</span></span>' +
    '<button type="button" class="rm" data-nasedit="' + i + '" aria-label="' + esc(t('nas.settings')) + '">✎</button></div>';
}

function refreshRoots() {
  if (hooks.browseStale) hooks.browseStale();
}

function field(id, label, attrs, hint) {
  return '<label class="field"><span>' + esc(label) + '</span><input id="' + id + '" autocomplete="off" ' + attrs + '>' +
    (hint ? '<span class="hint muted">' + esc(hint) + '</span>' : '') + '</label>';
}

// The add sheet (m absent) or the settings sheet of one network share.
function nasSheet(m) {
  var edit = !!m;
  var sh = openSheet('<h3 class="stitle">' + esc(t(edit ? 'nas.settings' : 'nas.add')) + '</h3>' +
    '<p class="muted">' + esc(t('nas.onlyYou')) + '</p>' +
    field('nasAddr', t('nas.addr'), 'placeholder="' + esc(t('nas.addrPh')) + '"', t('nas.addrHint')) +
    '<div class="nasfind"><button type="button" class="btn sm" id="nasFind">' + esc(t('nas.find')) + '</button>' +
    '<div class="chips" id="nasFound" aria-live="polite"></div></div>' +
    field('nasUser', t('nas.user'), 'placeholder="' + esc(t('nas.userPh')) + '"') +
    field('nasPass', t('nas.pass'), 'type="password"' + (edit ? ' placeholder="' + esc(t('nas.passKeep')) + '"' : '')) +
    '<label class="switch"><input type="checkbox" id="nasRem"><span class="knob"></span><span>' + esc(t('nas.remember')) +
    '</span></label><p class="hint muted">' + esc(t('nas.rememberHint')) + '</p>' +
    field('nasName', t('nas.name'), 'maxlength="60" placeholder="' + esc(t('nas.namePh')) + '"') +
    '<details><summary>' + esc(t('nas.advanced')) + '</summary>' + field('nasDomain', t('nas.domain'), '') + '</details>' +
    '<div class="btns"><button type="button" class="btn primary" id="nasSave">' + esc(t('nas.save')) + '</button>' +
    (edit ? '<button type="button" class="btn danger" id="nasRm">' + esc(t('nas.remove')) + '</button>' : '') +
    '<button type="button" class="btn" id="nasX">' + esc(t('common.cancel')) + '</button></div>');
  $('nasAddr').value = edit ? m.addr || '' : '';
  $('nasUser').value = edit ? m.user || '' : '';
  $('nasName').value = edit ? m.name || '' : '';
  $('nasDomain').value = edit ? m.domain || '' : '';
  $('nasRem').checked = edit ? !!m.remember : true;
  $('nasX').onclick = closeSheet;
  $('nasFind').onclick = nasDiscover;
  var btn = $('nasSave');
  btn.onclick = function () {
    var body = {
      id: edit ? m.id : '', addr: $('nasAddr').value, user: $('nasUser').value, remember: $('nasRem').checked,
      name: $('nasName').value, domain: $('nasDomain').value
    };
    var pass = $('nasPass').value;
    if (pass || !edit) body.pass = pass;
    btn.disabled = true;
    btn.textContent = t('nas.testing');
    api('/rapi/smb/save', body).then(function () {
      toast(t('nas.added'));
      closeSheet();
      refreshRoots();
    }, function (e) {
      btn.disabled = false;
      btn.textContent = t('nas.save');
      toastErr(e);
    });
  };
  if (edit) $('nasRm').onclick = function () { nasRemove(m); };
  sh.querySelector('#nasAddr').focus();
}

// Looks for servers that announce their shares on the home network. Their names come from
// any machine of the network, so they only ever go in as text.
function nasDiscover() {
  var btn = $('nasFind'), box = $('nasFound');
  btn.disabled = true;
  box.textContent = t('nas.finding');
  api('/rapi/smb/discover').then(function (j) {
    var items = (j && j.items) || [];
    box.textContent = items.length ? '' : t('nas.none');
    items.forEach(function (f) {
      var chip = document.createElement('button');
      chip.type = 'button';
      chip.className = 'fchip';
      chip.textContent = f.name || f.host;
      chip.onclick = function () {
        $('nasAddr').value = f.host + (f.port && f.port !== 445 ? ':' + f.port : '');
        if (!$('nasName').value) $('nasName').value = f.name || '';
        $('nasUser').focus();
      };
      box.appendChild(chip);
    });
  }, function (e) {
    box.textContent = e && e.message ? e.message : String(e);
  }).then(function () { btn.disabled = false; });
}

function nasRemove(m) {
  confirmSheet(t('nas.removeAsk', { name: m.name || m.addr }), t('nas.remove'), true).then(function (ok) {
    if (!ok) return;
    api('/rapi/smb/remove', { id: m.id }).then(function () {
      toast(t('nas.removed'));
      refreshRoots();
    }, toastErr);
  });
}

// Asks for the password of a locked share; resolves true once it is unlocked.
function nasUnlock(m) {
  return new Promise(function (resolve) {
    var done = false;
    openSheet('<h3 class="stitle nm">' + esc(t('nas.unlockT', { name: m.name || m.addr })) + '</h3>' +
      '<p class="muted">' + esc((m.addr || '') + ' · ' + (m.user || '')) + '</p>' +
      field('nasUPass', t('nas.pass'), 'type="password"') +
      '<label class="switch"><input type="checkbox" id="nasURem"><span class="knob"></span><span>' + esc(t('nas.remember')) +
      '</span></label><div class="btns"><button type="button" class="btn primary" id="nasUGo">' + esc(t('nas.connect')) +
      '</button><button type="button" class="btn" id="nasUX">' + esc(t('common.cancel')) + '</button></div>',
      function () { if (!done) { done = true; resolve(false); } });
    var inp = $('nasUPass'), btn = $('nasUGo');
    $('nasUX').onclick = closeSheet;
    var go = function () {
      btn.disabled = true;
      api('/rapi/smb/unlock', { id: m.id, pass: inp.value, remember: $('nasURem').checked }).then(function () {
        m.locked = false;
        done = true;
        closeSheet();
        resolve(true);
      }, function (e) {
        btn.disabled = false;
        toastErr(e);
      });
    };
    btn.onclick = go;
    inp.onkeydown = function (e) { if (e.key === 'Enter') go(); };
    inp.focus();
  });
}

// Wires the rows drawn by nasRowHtml: a locked share asks for its password before it opens.
function nasWire(box, mounts, open) {
  box.querySelectorAll('[data-nasedit]').forEach(function (el) {
    el.onclick = function (e) {
      e.stopPropagation();
      nasSheet(mounts[Number(el.getAttribute('data-nasedit'))]);
    };
  });
  box.querySelectorAll('.nasrow[data-mount]').forEach(function (el) {
    el.onclick = function () {
      var m = mounts[Number(el.getAttribute('data-mount'))];
      if (!m.locked) return open(m);
      nasUnlock(m).then(function (ok) { if (ok) open(m); });
    };
  });
}

hooks.nasAdd = function () { nasSheet(null); };
hooks.nasUnlock = nasUnlock;

export { nasRowHtml, nasSheet, nasUnlock, nasWire };
