// Traditional Chinese: the software update card and its sheets.

export function texts() {
  return {
    'upd.title': '軟體更新',
    'upd.cur': '目前版本',
    'upd.hint': '設定和資料都會保留。',
    'upd.pick': '上傳新版',
    'upd.uploading': '上傳中',
    'upd.checking': '電腦正在檢查更新檔⋯',
    'upd.failed': '失敗',
    'upd.pending': '已上傳 {v}，還沒有更新',
    'upd.see': '看更新內容',
    'upd.homeWarn': '有新版本 {v} 已經下載好，確認後就會更新',
    'upd.confirmQ': '要更新到 {v} 嗎？',
    'upd.fromTo': '目前 {c} → 新版 {v}',
    'upd.olderWarn': '注意：{v} 比目前的 {c} 還舊，更新等於退回舊版。',
    'upd.sameWarn': '{v} 就是目前的版本，更新等於重新安裝一次。',
    'upd.between': '中間版本新增的內容（{n} 個版本）',
    'upd.go': '更新',
    'upd.later': '稍後再決定',
    'upd.discard': '不要更新，刪除上傳的檔案',
    'upd.discarded': '已刪除上傳的新版',
    'upd.applying': '已收到 {v}，正在更新⋯',
    'upd.applyNote': '大約 10～30 秒，好了會自動重新整理，請不要關掉這個頁面',
    'upd.stillUp': '還在更新，請稍後重新整理看看',
    'upd.reload': '重新整理',
    'err.updBadFile': '這不是 Tarnhold NAS 版的更新檔',
    'err.updNoPlatform': 'zip 裡沒有這台電腦用的版本（{p}）',
    'err.updTooOld': '這個版本比電腦上的啟動程式（{p}）還舊，無法套用',
    'err.updNoStaged': '找不到等待更新的版本，請重新上傳',
  };
}
