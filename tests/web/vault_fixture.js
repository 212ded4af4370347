// Vaults written straight into a person's folder, at 1,000 key-derivation rounds so that an
// unlock costs nothing, and the companion app's side of the vault's biometrics.
'use strict';
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');

const B32 = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';
function base32(buf) {
  let bits = 0, val = 0, out = '';
  for (const b of buf) {
    val = (val << 8) | b;
    bits += 8;
    while (bits >= 5) { out += B32[(val >>> (bits - 5)) & 31]; bits -= 5; }
  }
  if (bits > 0) out += B32[(val << (5 - bits)) & 31];
  return out;
}
// AES-256-GCM with the nonce first and the tag last, the label as associated data.
function seal(key, plain, label) {
  const nonce = crypto.randomBytes(12);
  const c = crypto.createCipheriv('aes-256-gcm', key, nonce);
  c.setAAD(Buffer.from(label));
  const body = Buffer.concat([c.update(plain), c.final()]);
  return Buffer.concat([nonce, body, c.getAuthTag()]);
}
const derive = (pass, salt, iter) => crypto.pbkdf2Sync(pass, salt, iter, 32, 'sha256');

// An empty vault in folder opened by pass; returns its recovery code.
function makeVault(folder, pass, iter = 1000) {
  const dir = path.join(folder, '.tarnhold-vault');
  fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  const master = crypto.randomBytes(32);
  const code = base32(crypto.randomBytes(20)).match(/.{4}/g).join('-');
  const salt = crypto.randomBytes(16), rsalt = crypto.randomBytes(16), dsalt = crypto.randomBytes(16);
  const b64 = (b) => b.toString('base64');
  const meta = {
    v: 1, iter,
    salt: b64(salt), wrap: b64(seal(derive(pass, salt, iter), master, 'th-vault-mkey1')),
    rsalt: b64(rsalt), rwrap: b64(seal(derive(code.replace(/-/g, ''), rsalt, iter), master, 'th-vault-mkey1')),
    dsalt: b64(dsalt), dwrap: b64(crypto.randomBytes(540)),
  };
  fs.writeFileSync(path.join(dir, 'index.thv'), seal(master, Buffer.from('[]'), 'th-vault-idx1'), { mode: 0o600 });
  fs.writeFileSync(path.join(dir, 'decoy.thv'), crypto.randomBytes(1052), { mode: 0o600 });
  fs.writeFileSync(path.join(dir, 'vault.json'), JSON.stringify(meta), { mode: 0o600 });
  return code;
}

// The app's keychain for the vault, kept in the page's localStorage under "__vfKey" so that it
// outlives a reload. Every message is noted in window.__sent.
function appStub(context) {
  return context.addInitScript(() => {
    window.__sent = [];
    const answer = (ev, d) => {
      const go = () => (window.thNative ? window.thNative(ev, d) : setTimeout(go, 20));
      setTimeout(go, 0);
    };
    const key = () => localStorage.getItem('__vfKey') || '';
    window.webkit = { messageHandlers: { thapp: { postMessage: (m) => {
      m = JSON.parse(JSON.stringify(m));
      window.__sent.push(m);
      if (m.t === 'ready') answer('state', { bio: 'face', vaultFace: true, face: false });
      if (m.t === 'vaultFaceHas') answer('vaultFaceState', { on: !!key() });
      if (m.t === 'vaultFaceRead') answer('vaultFaceKey', { key: key() });
      if (m.t === 'vaultFaceSave') { localStorage.setItem('__vfKey', m.key); answer('vaultFaceSaved', { ok: true }); }
      if (m.t === 'vaultFaceForget') localStorage.removeItem('__vfKey');
    } } } };
  });
}

module.exports = { makeVault, appStub };
