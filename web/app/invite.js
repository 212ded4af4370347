// The invite form of the devices page and the invite sheet (also used for one's own devices).

var INV = { user: '', userName: '', canUpload: true, hours: 24, accts: null, nas: '' };

// The expiry line from the seconds left: days beyond 36 hours, hours beyond one, else minutes.
function invExpText(expires, nowSec) {
  if (!expires) return '';
  var left = expires - (nowSec || Date.now() / 1000), d = new Date(expires * 1000);
  var md = (d.getMonth() + 1) + '/' + d.getDate(), hm = pad2(d.getHours()) + ':' + pad2(d.getMinutes());
  if (left > 36 * 3600) return t('inv.expD', { n: Math.round(left / 86400), d: md });
  if (left > 3600) return t('inv.expH', { n: Math.round(left / 3600), d: md + ' ' + hm });
  return t('inv.expM', { n: Math.max(1, Math.round(left / 60)), d: hm });
}

function invHasAcct(name) {
  return !!(INV.accts && name && INV.accts.indexOf(lc(name)) >= 0);
}
function invPersonName() {
  if (INV.user) {
    var u = ((PLAN && PLAN.users) || []).find(function (x) { return x.id === INV.user; });
    return u ? u.name : '';
  }
  return String(INV.userName || '').trim();
}

function inviteForm() {
  var go = PLAN ? Promise.resolve(PLAN) : loadPlan();
  go.then(function (p) {
    if (!p.base) return toast(t('err.noBase'), true);
    INV.accts = null;
    var accts = ME && ME.standalone ? api('/rapi/admin/accounts').then(function (j) {
      return (j.items || []).map(function (a) { return lc(a.name); });
    }).catch(function () { return []; }) : Promise.resolve(null);
    return accts.then(function (list) { INV.accts = list; inviteDraw(); });
  }).catch(toastErr);
}
function inviteDraw() {
  var needPass = ME && ME.standalone && !invHasAcct(invPersonName());
  var hrs = function (v, key) {
    return '<button class="pick' + (INV.hours === v ? ' on' : '') + '" data-h="' + v + '">' + esc(t(key)) + '</button>';
  };
  var sh = openSheet('<h3 class="stitle">' + esc(t('inv.title')) + '</h3><div id="invForm">' + userPickHtml(INV) +
    (needPass ? '<label class="field"><span>' + esc(t('inv.acctPass')) + '</span><input id="invPass" type="password" maxlength="64" value="' +
      esc(INV.pass || '') + '"></label><label class="field"><span>' + esc(t('ac.pass2')) +
      '</span><input id="invPass2" type="password" maxlength="64" value="' + esc(INV.pass2 || '') + '"></label><p class="muted">' +
      esc(t('inv.acctPassHint')) + '</p>' : '') +
    '<p class="lbl">' + esc(t('inv.valid')) + '</p><div class="picks">' + hrs(24, 'inv.h24') + hrs(168, 'inv.d7') +
    '</div></div><div class="btns"><button class="btn primary" id="invGo">' + esc(t('inv.create')) +
    '</button><button class="btn" id="invX">' + esc(t('common.cancel')) + '</button></div>');
  var keep = function () {
    keepUserPick(sh, INV);
    var p = $('invPass'), p2 = $('invPass2');
    INV.pass = p ? p.value : '';
    INV.pass2 = p2 ? p2.value : '';
  };
  bindUserPick(sh, INV, function () { keep(); inviteDraw(); });
  sh.querySelectorAll('[data-h]').forEach(function (b) {
    b.onclick = function () { keep(); INV.hours = Number(b.getAttribute('data-h')); inviteDraw(); };
  });
  var nm = $('upName');
  if (nm && ME && ME.standalone) nm.onchange = function () { keep(); inviteDraw(); };
  $('invX').onclick = closeSheet;
  $('invGo').onclick = function () { keep(); inviteSend(); };
}
function inviteSend() {
  var name = invPersonName();
  if (!name) return toast(t('err.needName'), true);
  var pass = INV.pass || '';
  if (pass && pass.length < 6) return toast(t('err.passShort'), true);
  if (pass && pass !== INV.pass2) return toast(t('ac.passMismatch'), true);
  api('/rapi/admin/invite', { role: 'guest', user: INV.user, name: INV.user ? '' : name, pass: pass, canRemote: false,
    canUpload: !!INV.canUpload, hours: INV.hours }).then(function (j) {
    INV = { user: '', userName: '', canUpload: true, hours: 24, accts: null, nas: '' };
    showInvite(t('inv.readyTitle', { name: name }), t('inv.readyHint'), j.url, j.app, j.account, j.noPass, j.expires);
    loadPlan().catch(function () {});
    devicesLoad();
  }).catch(toastErr);
}

function inviteText(url, app, exp) {
  var s = app ? t('inv.appText') + '\n' + app + '\n\n' + t('inv.lanLine', { url: url }) : url;
  return exp ? s + '\n\n' + exp : s;
}
function showInvite(title, hint, url, app, account, noPass, expires) {
  var exp = invExpText(expires);
  var acct = account ? '<p>' + esc(t('inv.acctIs', { n: account })) + '</p><p class="muted">' +
    esc(t(noPass ? 'inv.acctNoPass' : 'inv.acctTell')) + '</p>' : '';
  var sh = openSheet('<h3 class="stitle">' + esc(title) + '</h3><div class="qr" id="invQr">' + qrSvg(app || url) + '</div>' +
    '<p class="center link" id="invLink">' + esc(app ? t('inv.appLink') : url) + '</p>' +
    (exp ? '<p class="center"><b id="invExp">' + esc(exp) + '</b></p>' : '') + acct + '<p class="muted">' +
    esc(app ? t('inv.appHint') : hint) + '</p><div class="btns">' +
    (navigator.share ? '<button class="btn" id="invShare">' + esc(t('inv.share')) + '</button>' : '') +
    '<button class="btn primary" id="invCopy">' + esc(t('inv.copy')) + '</button><button class="btn" id="invClose">' +
    esc(t('act.close')) + '</button></div>');
  var text = inviteText(url, app, exp);
  var sb = $('invShare');
  if (sb) sb.onclick = function () {
    var data = app ? { title: 'Tarnhold', text: text } : { title: 'Tarnhold', text: title + (exp ? '\n' + exp : ''), url: url };
    navigator.share(data).catch(function () {});
  };
  $('invCopy').onclick = function () {
    copyText(text).then(function (ok) { toast(ok ? t('inv.copied') : t('common.copyFail'), !ok); });
  };
  $('invClose').onclick = closeSheet;
  return sh;
}
