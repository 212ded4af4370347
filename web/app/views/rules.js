import { api } from '../core/api.js';
import { esc, fmtTime } from '../core/format.js';
import { t } from '../core/lang.js';
import { ME } from '../core/session.js';
import { $ } from '../ui/dom.js';
import { againSheet, closeSheet, confirmSheet, openSheet } from '../ui/sheets.js';
import { toast, toastErr } from '../ui/toast.js';
import { hooks } from '../core/hooks.js';

// Household rules: the owner's editor on the persons page and everyone's read-only view.

var POL_KEYS = ['vault', 'boom', 'adminSees'];

function polLogHtml(log) {
  var rows = (log || []).slice(0, 50);
  if (!rows.length) return '<p class="muted">' + esc(t('pol.logEmpty')) + '</p>';
  return '<ul class="pollog">' + rows.map(function (e) {
    return '<li>' + esc(t('pol.logRow', { who: e.by || '', k: t('pol.k.' + e.key), v: t(e.on ? 'pol.on' : 'pol.off') })) +
      ' <span class="muted">' + esc(fmtTime(e.at)) + '</span></li>';
  }).join('') + '</ul>';
}

function policyView() {
  api('/rapi/policy').then(function (p) {
    openSheet('<h3 class="stitle">' + esc(t('pol.title')) + '</h3><div class="list">' + POL_KEYS.map(function (k) {
      return '<div class="row"><span class="tx">' + esc(t('pol.k.' + k)) + '</span><b>' + esc(t(p[k] ? 'pol.on' : 'pol.off')) +
        '</b></div>';
    }).join('') + '</div><h4>' + esc(t('pol.log')) + '</h4>' + polLogHtml(p.log) + '<div class="btns"><button class="btn" id="polX">' +
      esc(t('act.close')) + '</button></div>');
    $('polX').onclick = closeSheet;
  }).catch(toastErr);
}

function policyAdminBox() {
  var box = $('polBox');
  if (!box) return;
  api('/rapi/policy').then(function (p) {
    box.innerHTML = '<h3 class="sec">' + esc(t('pol.title')) + '</h3><div class="list">' + POL_KEYS.map(function (k) {
      return '<label class="switch row"><input type="checkbox" data-pol="' + k + '"' + (p[k] ? ' checked' : '') +
        '><span class="knob"></span><span>' + esc(t('pol.k.' + k)) + '</span></label>';
    }).join('') + '</div><h4>' + esc(t('pol.log')) + '</h4>' + polLogHtml(p.log);
    box.querySelectorAll('[data-pol]').forEach(function (sw) {
      sw.onchange = function () {
        var key = sw.getAttribute('data-pol'), on = sw.checked;
        sw.checked = !on;
        policyAsk(key, on);
      };
    });
  }).catch(function () {});
}

// Asks twice; only then the change is sent.
function policyAsk(key, on) {
  var n = on ? '1' : '0';
  confirmSheet(t('pol.' + key + n + 'Q'), t('pol.next')).then(function (ok) {
    if (!ok) return false;
    return againSheet(t('pol.' + key + n + 'Q'), '<p>' + esc(t('pol.' + key + n + 'C')) + '</p>', t(on ? 'pol.turnOn' : 'pol.turnOff'));
  }).then(function (ok) {
    if (!ok) return;
    return api('/rapi/admin/policy', { key: key, on: on }).then(function (j) {
      if (ME) ME.policy = { vault: !!j.vault, boom: !!j.boom, adminSees: !!j.adminSees };
      if (hooks.browseStale) hooks.browseStale();
      toast(t('pol.saved'));
      policyAdminBox();
    });
  }).catch(toastErr);
}

export { policyAdminBox, policyView };
