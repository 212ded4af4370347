// Login accounts of a standalone server: adding one and resetting its password.
import { api } from '../core/api.js';
import { esc } from '../core/format.js';
import { t } from '../core/lang.js';
import { $ } from '../ui/dom.js';
import { closeSheet, openSheet } from '../ui/sheets.js';
import { toast, toastErr } from '../ui/toast.js';
import { planReload } from './persons.js';

var ACCTS = null;

var PASS_ALPHABET = 'abcdefghjkmnpqrstuvwxyz23456789';

// Eight easy-to-read characters from a cryptographic random source.
function acctGenPass() {
  var r = new Uint32Array(8), s = '';
  crypto.getRandomValues(r);
  for (var i = 0; i < r.length; i++) s += PASS_ALPHABET[r[i] % PASS_ALPHABET.length];
  return s;
}

function acctAddSheet() {
  openSheet('<h3 class="stitle">' + esc(t('ac.add')) + '</h3><label class="field"><span>' + esc(t('ac.name')) +
    '</span><input id="acName" maxlength="32"></label><label class="field"><span>' + esc(t('ac.initPass')) +
    '</span><input id="acPass" maxlength="64" autocomplete="off" value="' + esc(acctGenPass()) + '"></label>' +
    '<label class="switch"><input type="checkbox" id="acUp" checked><span class="knob"></span><span>' + esc(t('inv.upload')) +
    '</span></label><div class="btns"><button class="btn primary" id="acGo">' + esc(t('ac.create')) +
    '</button><button class="btn" id="acX">' + esc(t('common.cancel')) + '</button></div>');
  $('acX').onclick = closeSheet;
  $('acGo').onclick = function () {
    var name = $('acName').value.trim(), pass = $('acPass').value;
    if (!name) return toast(t('err.needName'), true);
    if (pass.length < 6) return toast(t('err.passShort'), true);
    api('/rapi/admin/account/add', { name: name, pass: pass, canUpload: $('acUp').checked }).then(function (j) {
      if (j.items) ACCTS = j.items;
      closeSheet();
      toast(t('ac.added', { n: name }));
      planReload();
    }).catch(toastErr);
  };
}

function acctResetSheet(acct) {
  openSheet('<h3 class="stitle">' + esc(t('ac.resetT', { n: acct.name })) + '</h3><label class="field"><span>' + esc(t('ac.newPass')) +
    '</span><input id="arPass" maxlength="64" autocomplete="off" value="' + esc(acctGenPass()) + '"></label><div class="btns">' +
    '<button class="btn primary" id="arGo">' + esc(t('ac.reset')) + '</button><button class="btn" id="arX">' +
    esc(t('common.cancel')) + '</button></div>');
  $('arX').onclick = closeSheet;
  $('arGo').onclick = function () {
    var pass = $('arPass').value;
    if (pass.length < 6) return toast(t('err.passShort'), true);
    api('/rapi/admin/account/pass', { name: acct.name, pass: pass }).then(function () {
      closeSheet();
      toast(t('ac.resetDone', { n: acct.name }));
    }).catch(toastErr);
  };
}

export function setAccts(v) { ACCTS = v; }

export { ACCTS, acctAddSheet, acctResetSheet };
