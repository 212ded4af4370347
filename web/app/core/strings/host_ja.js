// Japanese: installation, update and host texts.

export function texts() {
  return {
    'upd.history': '更新履歴',
    'upd.older2': '以前のバージョン（{n} 件）',
    'upd.noNotes': 'このバージョンには更新内容が付いていません（{v} より前のバージョンにはこの機能がありません）。',
    'upd.done': '{v} に更新しました',
    'upd.notYet': 'まだ {v} になっていません。「管理 › ソフトウェア更新」で確認してください',
    'sys.title': 'システムの状態',
    'sys.mem': 'メモリ',
    'sys.memOf': '{used}／{total}',
    'sys.disk': 'ディスクの動作',
    'sys.temp': '温度',
    'sys.noTemp': '情報なし',
    'sys.up': '連続稼働',
    'sys.upDays': '{d} 日 {h} 時間',
    'sys.upHours': '{h} 時間 {m} 分',
    'sys.diskFree': '空き {free}／{total}',
    'err.lingerNeedSudo': 'このパソコンのターミナルで実行してください：sudo loginctl enable-linger {p}',
    'nw.loginOnly': 'このパソコンに誰かがログインするまで Tarnhold は起動しません。 — 停電やシステム更新で再起動すると、ログインするまで家族は接続できません。',
    'nw.sysFix': '起動時に開始',
    'nw.sysHere': 'このパソコンで Tarnhold の管理ページを開き、「起動時に開始」を押してください。',
    'nw.sysWait': '起動時に開始するよう切り替えています…',
    'nw.sysBusy': '設定しています…',
    'dg.title': '問題の報告',
    'dg.row': '診断データをダウンロード',
    'dg.hint': 'トラブルシューティング用。写真やファイルの内容は含みません。',
  };
}
