// Texts of the photo and video library: its error codes and demo mode.

export const texts = {
  'err.albumGone': 'This album no longer exists or is no longer shared with you',
  'err.albumNoAdd': 'These items cannot be added to this album',
  'err.albumNoTitle': 'Enter a name for the album',
  'err.albumTooMany': 'There are too many albums; delete some first',
  'err.needFfmpeg': 'This format needs FFmpeg to play; or download it and play it in VLC.',
  'err.transcodeFail': 'The server could not convert this video; download it and play it instead',
  'err.transcodeSlow': 'The server is converting too slowly; try again later or download the video',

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
