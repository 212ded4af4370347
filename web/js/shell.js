var TH = { me: null };

function xu(p) { return new URL(p, location.href).href; }

function api(path, body) {
  var opt = { credentials: 'same-origin', headers: {} };
  if (body !== undefined) {
    opt.method = 'POST';
    opt.headers['Content-Type'] = 'application/json';
    opt.headers['X-TH'] = '1';
    opt.body = JSON.stringify(body);
  }
  return fetch(path, opt).then(function (r) {
    return r.json().catch(function () { return {}; }).then(function (j) {
      if (!r.ok || (j && typeof j.error === 'string')) {
        var e = new Error((j && j.error) || ('HTTP ' + r.status));
        e.code = String((j && j.error) || '').split(':')[1] || '';
        throw e;
      }
      return j;
    });
  });
}

// Waits until the server answers its health probe again, then starts over from the top.
function awaitServer() {
  fetch('/health', { cache: 'no-store' }).then(function (r) {
    if (r.ok) location.href = xu('/');
    else setTimeout(awaitServer, 3000);
  }).catch(function () { setTimeout(awaitServer, 3000); });
}

function boot() {
  var el = document.getElementById('boot');
  api('/rapi/me').then(function (me) {
    TH.me = me;
    el.textContent = me && me.paired ? (me.name || 'Tarnhold') : '';
  }).catch(function (e) {
    el.textContent = '';
    if (!e.code) setTimeout(awaitServer, 3000);
  });
}

document.addEventListener('DOMContentLoaded', boot);
