// Traditional Chinese texts of the photo and video library: its error codes and demo mode.

export const texts = {
  'err.albumGone': '這個相簿已經不存在，或已不再分享給你',
  'err.albumNoAdd': '這個相簿不能加入這些項目',
  'err.albumNoTitle': '請輸入相簿名稱',
  'err.albumTooMany': '相簿太多了，請先刪掉一些',
  'err.needFfmpeg': '這個格式要安裝 FFmpeg 才能播放，或下載後用 VLC 播放。',
  'err.transcodeFail': '電腦轉檔失敗，請改用下載後播放',
  'err.transcodeSlow': '電腦轉檔太慢，請稍後再試或下載後播放',

  // Demo mode.
  'demo.who': '展示',
  'demo.hello': '這是展示用的 Tarnhold：可以看、搜尋、播放，不能上傳或修改',
  'demo.note': '這是展示用的 Tarnhold，照片來自免費圖庫。可以看、搜尋、播放，不能上傳、刪除或修改。',
  'demo.admin': '展示模式',
  'demo.adminHint': '目前 {n} 台裝置在看展示。照片放在：{f}',
  'demo.noLink': '點對點還沒準備好，等一下再打開',
  'demo.leave': '離開展示',
  'err.demoReadOnly': '展示用的 Tarnhold 只能看，不能修改',
};
