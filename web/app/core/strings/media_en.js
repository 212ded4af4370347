// Texts of the photo and video library: demo mode.

export function texts() {
  return {
    // Demo mode.
    'demo.who': 'Demo',
    'demo.hello': 'This is a demo Tarnhold: you can look, search and play, but not upload or change anything',
    'demo.note': 'This is a demo Tarnhold with photos from a free stock library. You can look, search and play, but not upload, delete or change anything.',
    'demo.admin': 'Demo mode',
    'demo.adminHint': '{n} devices are viewing the demo. Its photos are in: {f}',
    'demo.noLink': 'Peer-to-peer is not ready yet; open this again in a moment',
    'demo.leave': 'Leave the demo',
    'err.demoReadOnly': 'The demo Tarnhold can only be looked at, not changed',
  };
}
