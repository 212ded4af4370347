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
  };
}
