// Traditional Chinese: installation, update and host texts.

export function texts() {
  return {
    'upd.history': '更新紀錄',
    'upd.older2': '以前版本新增的內容（{n} 個版本）',
    'upd.noNotes': '這個版本沒有附上更新說明（{v} 之前的版本還沒有這個功能）。',
    'upd.done': '已更新到 {v}',
    'upd.notYet': '還沒有換成 {v}，請到「管理 › 軟體更新」確認',
  };
}
