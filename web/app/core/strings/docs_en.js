// English texts of the document sheet and the search pane of the Files tab.

export function texts() {
  return {
    'pv.converting': 'The computer is converting this document; the first time takes ten seconds or more…',
    'pv.more': '(Large file: only the first 1 MB is shown)',
    'pv.needOffice': 'To preview this kind of document, install LibreOffice on the computer (free from libreoffice.org).',
    'pv.none': 'This kind of file cannot be previewed. Download it to open it.',
    'ask.open': 'Search files',
    'ask.findPh': 'e.g. photos of Kyoto last year, insurance contract, invoice 2024',
    'ask.go': 'Search',
    'ask.findHint': 'Search by date, kind, place, file name or content.',
    'ask.n': '{n} found',
    'ask.understood': 'Understood as: ',
    'ask.indexing': 'Building the index for the first time; the results may not be complete yet…',
    'ask.none': 'No matching files',
    'ask.more': 'Load more ({n} left)',
    'kind.image': 'Photos',
    'kind.video': 'Videos',
    'kind.doc': 'Documents',
    'kind.audio': 'Music',
    'why.caption': 'AI description',
  };
}
