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

function boot() {
  var el = document.getElementById('boot');
  api('/rapi/me').then(function (me) {
    TH.me = me;
    el.textContent = me && me.paired ? (me.name || 'Tarnhold') : '';
  }).catch(function () {
    el.textContent = '';
  });
}

document.addEventListener('DOMContentLoaded', boot);
