// English: installation, update and host texts.

export function texts() {
  return {
    'upd.history': 'Release notes',
    'upd.older2': 'Earlier versions ({n})',
    'upd.noNotes': 'This version has no release notes (versions before {v} don’t include them).',
    'upd.done': 'Updated to {v}',
    'upd.notYet': 'Still not on {v}. Check Manage › Software update.',
  };
}
