// English texts of the photo and video library's error codes.

export const texts = {
  'err.albumGone': 'This album no longer exists or is no longer shared with you',
  'err.albumNoAdd': 'These items cannot be added to this album',
  'err.albumNoTitle': 'Enter a name for the album',
  'err.albumTooMany': 'There are too many albums; delete some first',
  'err.needFfmpeg': 'This format needs FFmpeg to play; or download it and play it in VLC.',
  'err.transcodeFail': 'The server could not convert this video; download it and play it instead',
  'err.transcodeSlow': 'The server is converting too slowly; try again later or download the video',
};
