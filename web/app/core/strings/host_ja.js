// Japanese: installation, update and host texts.

export function texts() {
  return {
    'upd.history': '更新履歴',
    'upd.older2': '以前のバージョン（{n} 件）',
    'upd.noNotes': 'このバージョンには更新内容が付いていません（{v} より前のバージョンにはこの機能がありません）。',
    'upd.done': '{v} に更新しました',
    'upd.notYet': 'まだ {v} になっていません。「管理 › ソフトウェア更新」で確認してください',
  };
}
