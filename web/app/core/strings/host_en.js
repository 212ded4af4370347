// English: installation, update and host texts.

export function texts() {
  return {
    'upd.history': 'Release notes',
    'upd.older2': 'Earlier versions ({n})',
    'upd.noNotes': 'This version has no release notes (versions before {v} don’t include them).',
    'upd.done': 'Updated to {v}',
    'upd.notYet': 'Still not on {v}. Check Manage › Software update.',
    'sys.title': 'System status',
    'sys.mem': 'Memory',
    'sys.memOf': '{used} of {total}',
    'sys.disk': 'Disk activity',
    'sys.temp': 'Temperature',
    'sys.noTemp': 'Not reported',
    'sys.up': 'Running for',
    'sys.upDays': '{d} d {h} h',
    'sys.upHours': '{h} h {m} min',
    'sys.diskFree': '{free} free of {total}',
    'err.lingerNeedSudo': 'Run this in a terminal on this computer: sudo loginctl enable-linger {p}',
    'nw.loginOnly': 'Tarnhold only starts after someone signs in to this computer. — After a power cut or a system update restart, your family cannot connect until someone signs in.',
    'nw.sysFix': 'Start at boot',
    'nw.sysHere': 'Open Tarnhold admin on this computer and click “Start at boot”.',
    'nw.sysWait': 'Switching to start at boot…',
    'nw.sysBusy': 'Setting up…',
    'dg.title': 'Report a problem',
    'dg.row': 'Download diagnostics',
    'dg.hint': 'For troubleshooting. No photos or file contents.',
  };
}
