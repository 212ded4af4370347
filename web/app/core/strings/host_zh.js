// Traditional Chinese: installation, update and host texts.

export function texts() {
  return {
    'upd.history': '更新紀錄',
    'upd.older2': '以前版本新增的內容（{n} 個版本）',
    'upd.noNotes': '這個版本沒有附上更新說明（{v} 之前的版本還沒有這個功能）。',
    'upd.done': '已更新到 {v}',
    'upd.notYet': '還沒有換成 {v}，請到「管理 › 軟體更新」確認',
    'sys.title': '系統狀態',
    'sys.mem': '記憶體',
    'sys.memOf': '{used}／{total}',
    'sys.disk': '硬碟忙碌',
    'sys.temp': '溫度',
    'sys.noTemp': '沒有提供',
    'sys.up': '已連續運作',
    'sys.upDays': '{d} 天 {h} 小時',
    'sys.upHours': '{h} 小時 {m} 分',
    'sys.diskFree': '可用 {free}／{total}',
  };
}
