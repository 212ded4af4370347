// Japanese texts of the photo and video library: demo mode.

export function texts() {
  return {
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
}
