'use strict';
// A private smbd for page tests (inside the suite's loopback-only namespace): its own smb.conf
// and folders in a temp folder, share "photos" (its folder is `share`) for one account, accounts
// through nss_wrapper.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const net = require('node:net');
const { spawn, spawnSync } = require('node:child_process');

function portOpen(port) {
  return new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1', () => { s.destroy(); resolve(true); });
    s.on('error', () => resolve(false));
  });
}

function warmSession(conf, port, user, pass) {
  return new Promise((resolve) => {
    const c = spawn('smbclient', ['-s', conf, '-p', String(port), '-U', `${user}%${pass}`, '//127.0.0.1/photos', '-c', 'ls'],
      { stdio: 'ignore' });
    const t = setTimeout(() => c.kill('SIGKILL'), 60000);
    c.on('exit', (code) => { clearTimeout(t); resolve(code === 0); });
    c.on('error', () => { clearTimeout(t); resolve(false); });
  });
}

async function smbServer(port, user, pass) {
  const d = fs.mkdtempSync(path.join(os.tmpdir(), 'thsmb-'));
  fs.chmodSync(d, 0o755);
  for (const s of ['private', 'lock', 'state', 'cache', 'pid', 'log']) fs.mkdirSync(path.join(d, s));
  const share = path.join(d, 'share-photos');
  fs.mkdirSync(share);
  fs.chmodSync(share, 0o777);
  fs.writeFileSync(path.join(d, 'passwd'), `root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/nonexistent:/bin/false\n${user}:x:60001:60001:${user}:/nonexistent:/bin/false\n`);
  fs.writeFileSync(path.join(d, 'group'), `root:x:0:\nnogroup:x:65534:\n${user}:x:60001:\n`);
  const conf = path.join(d, 'smb.conf');
  fs.writeFileSync(conf, ['[global]', 'interfaces = lo', 'bind interfaces only = yes', `smb ports = ${port}`,
    `private dir = ${d}/private`, `lock directory = ${d}/lock`, `state directory = ${d}/state`, `cache directory = ${d}/cache`,
    `pid directory = ${d}/pid`, `ncalrpc dir = ${d}/lock/ncalrpc`, `log file = ${d}/log/log.%m`, 'map to guest = Bad User',
    'guest account = nobody', 'server role = standalone server', 'disable netbios = yes', 'load printers = no',
    'printing = bsd', 'printcap name = /dev/null', 'disable spoolss = yes', '[photos]', `path = ${share}`, 'read only = no', ''].join('\n'));
  const env = { ...process.env, LD_PRELOAD: '/usr/lib/x86_64-linux-gnu/libnss_wrapper.so',
    NSS_WRAPPER_PASSWD: path.join(d, 'passwd'), NSS_WRAPPER_GROUP: path.join(d, 'group') };
  const r = spawnSync('smbpasswd', ['-a', '-s', '-c', conf, user], { env, input: `${pass}\n${pass}\n` });
  if (r.status !== 0) throw new Error('smbpasswd: ' + r.stdout + r.stderr);
  const proc = spawn('smbd', ['--foreground', '--no-process-group', `--configfile=${conf}`, '--debug-stdout'], { env, stdio: 'ignore', detached: true });
  for (let i = 0; i < 1500 && !(await portOpen(port)); i++) await new Promise((res) => setTimeout(res, 20));
  // The first session of a new smbd also starts its RPC helpers, which on a loaded machine can
  // take longer than the server's own login limit; one session of our own takes that cost first.
  for (let i = 0; i < 5 && !(await warmSession(conf, port, user, pass)); i++) await new Promise((res) => setTimeout(res, 500));
  return {
    share,
    stop() {
      // smbd ends its session processes when it gets SIGTERM; it signals its whole group, so it
      // has one of its own (detached).
      proc.kill('SIGTERM');
      fs.rmSync(d, { recursive: true, force: true });
    },
  };
}

module.exports = { smbServer };
