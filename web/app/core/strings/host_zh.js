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
    'err.lingerNeedSudo': '請在這台電腦的終端機執行：sudo loginctl enable-linger {p}',
    'nw.loginOnly': '要先登入這台電腦，潭赫匯所才會啟動。 — 停電或系統更新重開機後，沒人登入家人就連不進來。',
    'nw.sysFix': '改成開機就啟動',
    'nw.sysHere': '請在這台電腦上打開潭赫匯所的管理頁，按「改成開機就啟動」。',
    'nw.sysWait': '正在改成開機就啟動⋯',
    'nw.sysBusy': '正在設定⋯',
    'dg.title': '問題回報',
    'dg.row': '下載診斷資料',
    'dg.hint': '排查問題用，不含照片和檔案內容',
  };
}
