import { esc } from '../../core/format.js';
import { hooks } from '../../core/hooks.js';
import { t } from '../../core/lang.js';
import { ME } from '../../core/session.js';
import { qrSvg } from '../../ui/qr.js';
import { toast, toastErr } from '../../ui/toast.js';
import { hubCard, irCard, linkSheet } from './ir.js';
import { scanSheet } from './scan.js';
import { SM, cardEl, cardHead, renameSheet, smartLoad, smartPost, smartSet, smartTake } from './state.js';

// The owner's "Smart home" page under Manage: the bridge to Apple Home with its QR code, one
// card per device, the search of the home network and the link of infrared hubs.

var PLUG_TYPES = ['outlet', 'fan', 'switch'];

function plugCard(d) {
  var side = d.online ? [d.model, d.ip].filter(function (s) { return s; }).join(' · ') : null;
  var html = cardHead(d.name, side) +
    '<label class="switch row"><input type="checkbox" data-bridge data-set' + (d.bridge ? ' checked' : '') +
    '><span class="knob"></span><span><b>' + esc(t('sm.bridge')) + '</b></span></label>';
  if (d.bridge) {
    html += '<p class="lbl">' + esc(t('sm.showAs')) + '</p><div class="picks smPicks">' + PLUG_TYPES.map(function (ty) {
      return '<button type="button" class="pick' + (ty === d.type ? ' on' : '') + '" data-set data-type="' + ty + '">' +
        esc(t('sm.type_' + ty)) + '</button>';
    }).join('') + '</div>';
  }
  html += '<div class="btns"><button class="btn sm" data-on>' + esc(t('sm.on')) + '</button><button class="btn sm" data-off>' +
    esc(t('sm.off')) + '</button><button class="btn sm" data-rename>' + esc(t('sm.rename')) + '</button></div>';
  var el = cardEl(html);
  el.classList.add('smPlug');
  var sw = el.querySelector('[data-bridge]');
  sw.onchange = function () { smartSet(d.id, 'bridge', sw.checked); };
  el.querySelectorAll('[data-type]').forEach(function (b) {
    b.onclick = function () { var ty = b.getAttribute('data-type'); if (ty !== d.type) smartSet(d.id, 'type', ty); };
  });
  var power = function (on, b) {
    b.disabled = true;
    smartPost('/power', { id: d.id, on: on }).then(function (v) {
      toast(t(on ? 'sm.turnedOn' : 'sm.turnedOff', { n: d.name }));
      smartTake(v);
    }, function (e) {
      b.disabled = false;
      toastErr(e);
    });
  };
  el.querySelector('[data-on]').onclick = function (e) { power(true, e.currentTarget); };
  el.querySelector('[data-off]').onclick = function (e) { power(false, e.currentTarget); };
  el.querySelector('[data-rename]').onclick = function () { renameSheet(d); };
  return el;
}

function pairHtml(v) {
  if (v.paired) {
    return '<div class="card smPair" id="smPaired"><b>' + esc(t('sm.added')) + '</b><p class="muted">' + esc(t('sm.code', { c: v.pin })) + '</p></div>';
  }
  return '<div class="card smPair" id="smUnpaired"><h3>' + esc(t('sm.addTitle')) + '</h3><div class="smQR" id="smQR">' + qrSvg(v.uri || '') +
    '</div><p class="smCode" id="smCode">' + esc(v.pin) + '</p><p class="muted">' + esc(t('sm.hint1')) + '</p><p class="muted">' +
    esc(t('sm.hint2')) + '</p></div>';
}

function search(b) {
  SM.searching = true;
  b.disabled = true;
  b.textContent = t('sm.searching');
  smartPost('/search', {}).then(function (j) {
    SM.searching = false;
    smartTake(j);
    scanSheet(j.items || []);
  }, function (e) {
    SM.searching = false;
    toastErr(e);
    SM.redraw();
  });
}

function drawPage(box) {
  if (!SM.view) {
    box.innerHTML = SM.err ? '<p class="errline">' + esc(SM.err) + '</p>' : '<p class="muted">…</p>';
    return;
  }
  var v = SM.view, devs = v.devices || [];
  box.innerHTML = (v.error ? '<div class="warnbox" id="smErr">' + esc(t('sm.bridgeErr', { e: v.error })) + '</div>' : '') + pairHtml(v) +
    '<h3 class="sec">' + esc(t('sm.devices')) + '</h3><div id="smDevs"></div>' + (devs.length ?
    '<p class="muted smNote">' + esc(t('sm.note1')) + '</p><p class="muted smNote">' + esc(t('sm.note2')) + '</p>' :
    '<p class="muted" id="smNone">' + esc(t('sm.none')) + '</p>') +
    '<div class="btns"><button class="btn" id="smSearch"></button><button class="btn" id="smLink">' + esc(t('sm.link')) + '</button></div>';
  var list = box.querySelector('#smDevs');
  devs.forEach(function (d) {
    var el = d.kind === 'tuya' ? hubCard(d) : d.kind === 'ir' ? irCard(d) : plugCard(d);
    el.setAttribute('data-id', d.id);
    list.appendChild(el);
  });
  if (SM.busy) box.querySelectorAll('[data-set]').forEach(function (el) { el.disabled = true; });
  var sb = box.querySelector('#smSearch');
  sb.textContent = t(SM.searching ? 'sm.searching' : 'sm.search');
  sb.disabled = SM.searching;
  sb.onclick = function () { search(sb); };
  box.querySelector('#smLink').onclick = linkSheet;
}

// The subtitle of the page's entry under Manage.
function smartSub() {
  var v = SM.view;
  if (!v || !v.paired) return t('am.smartSub');
  return t('sm.subPaired', { n: (v.devices || []).filter(function (d) { return d.bridge; }).length });
}

SM.redraw = function () {
  var box = document.getElementById('smPage');
  if (box) drawPage(box);
  var sub = document.querySelector('#admCats [data-cat="smart"] .muted');
  if (sub) sub.textContent = smartSub();
};

hooks.smartAvailable = function () { return !!(ME && ME.standalone); };
hooks.smartSub = smartSub;
hooks.smartLoad = function () { if (ME && ME.standalone) smartLoad(); };
hooks.admPage_smart = function (box) {
  box.innerHTML = '<div id="smPage"></div>';
  drawPage(box.firstChild);
};
