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
  };
}
