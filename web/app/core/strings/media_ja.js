// Japanese texts of the photo and video library's error codes.

export const texts = {
  'err.albumGone': 'このアルバムはもう存在しないか、共有されなくなりました',
  'err.albumNoAdd': 'このアルバムにはこれらの項目を追加できません',
  'err.albumNoTitle': 'アルバムの名前を入力してください',
  'err.albumTooMany': 'アルバムが多すぎます。先にいくつか削除してください',
  'err.needFfmpeg': 'この形式を再生するには FFmpeg が必要です。ダウンロードして VLC で再生することもできます。',
  'err.transcodeFail': 'サーバーでの変換に失敗しました。ダウンロードして再生してください',
  'err.transcodeSlow': 'サーバーでの変換が遅すぎます。しばらくしてから再試行するか、ダウンロードして再生してください',
};
