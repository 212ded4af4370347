// Japanese texts of the photo and video library: its error codes and demo mode.

export const texts = {
  'err.albumGone': 'このアルバムはもう存在しないか、共有されなくなりました',
  'err.albumNoAdd': 'このアルバムにはこれらの項目を追加できません',
  'err.albumNoTitle': 'アルバムの名前を入力してください',
  'err.albumTooMany': 'アルバムが多すぎます。先にいくつか削除してください',
  'err.needFfmpeg': 'この形式を再生するには FFmpeg が必要です。ダウンロードして VLC で再生することもできます。',
  'err.transcodeFail': 'サーバーでの変換に失敗しました。ダウンロードして再生してください',
  'err.transcodeSlow': 'サーバーでの変換が遅すぎます。しばらくしてから再試行するか、ダウンロードして再生してください',

  // Demo mode.
  'demo.who': 'デモ',
  'demo.hello': 'これはデモ用の Tarnhold です：見る・検索・再生はできますが、アップロードや変更はできません',
  'demo.note': 'これはデモ用の Tarnhold で、写真は無料の素材集から取っています。見る・検索・再生はできますが、アップロード・削除・変更はできません。',
  'demo.admin': 'デモモード',
  'demo.adminHint': '現在 {n} 台のデバイスがデモを見ています。写真の場所：{f}',
  'demo.noLink': 'P2P の準備がまだです。少ししてからもう一度開いてください',
  'demo.leave': 'デモを終了',
  'err.demoReadOnly': 'デモ用の Tarnhold は見るだけで、変更はできません',
};
