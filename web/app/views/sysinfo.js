import { api } from '../core/api.js';
import { esc, fmtBytes } from '../core/format.js';
import { t } from '../core/lang.js';
import { tabNow } from '../shell/boot.js';

// The system-status card of the manage tab's system page: one request when the page opens,
// then every 4 s while the tab is shown and the page visible. Other cards of that page take
// the same reply through sysSubscribe instead of asking again.

var SYS = { timer: 0, gen: 0, last: null, subs: [] };

function sysSubscribe(fn) {
  SYS.subs.push(fn);
  if (SYS.last) fn(SYS.last);
}

function live() { return tabNow() === 'tAdmin' && !document.hidden && !!document.getElementById('sysCard'); }

function pctOf(used, total) { return total > 0 ? Math.round(used * 100 / total) : 0; }
function size(n) { return fmtBytes(n) || '0 B'; }

function bar(pct) {
  var w = Math.max(0, Math.min(100, Number(pct) || 0));
  var cls = pct >= 90 ? ' hot' : pct >= 75 ? ' warn' : '';
  return '<div class="sbar' + cls + '"><i style="width:' + w + '%"></i></div>';
}

function tile(key, name, value, pct, sub) {
  return '<div class="stile" data-k="' + key + '"><span class="muted">' + esc(name) + '</span><b>' + esc(value) + '</b>' +
    bar(pct) + '<span class="muted sub">' + esc(sub || '') + '</span></div>';
}

function uptime(s) {
  var d = Math.floor(s / 86400), h = Math.floor(s % 86400 / 3600), m = Math.floor(s % 3600 / 60);
  return d >= 1 ? t('sys.upDays', { d: d, h: h }) : t('sys.upHours', { h: h, m: m });
}

function draw(j) {
  var box = document.getElementById('sysCard');
  if (!box || !j) return;
  var cpu = j.cpu && j.cpu.load, mem = j.mem, busy = j.diskBusy, temps = j.temps || [];
  var memPct = mem && mem.total ? pctOf(mem.total - mem.free, mem.total) : null;
  var hot = temps.length ? Math.round(Math.max.apply(null, temps.map(function (x) { return x.c; }))) : null;
  var html = '<h3>' + esc(t('sys.title')) + '</h3><div class="stiles">' +
    tile('cpu', 'CPU', cpu == null ? '—' : cpu + '%', cpu) +
    tile('mem', t('sys.mem'), memPct == null ? '—' : memPct + '%', memPct,
      memPct == null ? '' : t('sys.memOf', { used: size(mem.total - mem.free), total: size(mem.total) })) +
    tile('disk', t('sys.disk'), busy == null ? '—' : busy + '%', busy) +
    tile('temp', t('sys.temp'), hot == null ? '—' : hot + '°C', hot, hot == null ? t('sys.noTemp') : '') +
    '</div>';
  if (j.uptimeSec != null) html += '<p class="sup"><span class="muted">' + esc(t('sys.up')) + '</span> ' + esc(uptime(j.uptimeSec)) + '</p>';
  (j.disks || []).forEach(function (d) {
    var title = d.label ? d.label + ' (' + d.name + ')' : d.name;
    html += '<div class="sdisk"><b>' + esc(title) + '</b><span class="muted">' +
      esc(t('sys.diskFree', { free: size(d.free), total: size(d.total) })) + '</span>' +
      bar(pctOf(d.total - d.free, d.total)) + '</div>';
  });
  box.innerHTML = html;
}

function poll() {
  clearTimeout(SYS.timer);
  SYS.timer = 0;
  var gen = ++SYS.gen;
  api('/rapi/admin/sysinfo').then(function (j) {
    SYS.last = j;
    draw(j);
    SYS.subs.forEach(function (fn) { try { fn(j); } catch (e) { /* one card's fault stays there */ } });
  }, function () {}).then(function () {
    if (gen !== SYS.gen || !live()) return;
    SYS.timer = setTimeout(function () { if (live()) poll(); }, 4000);
  });
}

// Draws the card into box (the last reply at once, when there is one) and starts the polls.
function sysCard(box) {
  box.innerHTML = '<div class="card scard" id="sysCard"></div>';
  if (SYS.last) draw(SYS.last);
  poll();
}

export { sysCard, sysSubscribe };
