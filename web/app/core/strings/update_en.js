// English: the software update card and its sheets.

export function texts() {
  return {
    'upd.title': 'Software update',
    'upd.cur': 'Current version',
    'upd.hint': 'Settings and data are kept.',
    'upd.pick': 'Upload new version',
    'upd.uploading': 'Uploading',
    'upd.checking': 'The PC is checking the file…',
    'upd.failed': 'Failed',
    'upd.pending': '{v} uploaded, not installed yet',
    'upd.see': 'See what’s new',
    'upd.homeWarn': 'Version {v} is downloaded and ready to update.',
    'upd.confirmQ': 'Update to {v}?',
    'upd.fromTo': 'Current {c} → new {v}',
    'upd.olderWarn': 'Note: {v} is older than the current {c}. Updating rolls back.',
    'upd.sameWarn': '{v} is the current version. Updating reinstalls it.',
    'upd.between': 'Also new in versions in between ({n})',
    'upd.go': 'Update',
    'upd.later': 'Decide later',
    'upd.discard': 'Don’t update, delete the upload',
    'upd.discarded': 'The uploaded version was deleted',
    'upd.applying': 'Received {v}. Updating…',
    'upd.applyNote': 'About 10–30 seconds. The page reloads automatically when ready; keep it open.',
    'upd.stillUp': 'Still updating. Refresh in a moment.',
    'upd.reload': 'Reload',
    'err.updBadFile': 'This is not a Tarnhold NAS update file',
    'err.updNoPlatform': 'The zip has no build for this PC ({p})',
    'err.updTooOld': 'This version is older than the launcher on the PC ({p})',
    'err.updNoStaged': 'No version is waiting. Upload it again.',
  };
}
