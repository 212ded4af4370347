// Traditional Chinese texts of the photo and video library's error codes.

export const texts = {
  'err.albumGone': '這個相簿已經不存在，或已不再分享給你',
  'err.albumNoAdd': '這個相簿不能加入這些項目',
  'err.albumNoTitle': '請輸入相簿名稱',
  'err.albumTooMany': '相簿太多了，請先刪掉一些',
  'err.needFfmpeg': '這個格式要安裝 FFmpeg 才能播放，或下載後用 VLC 播放。',
  'err.transcodeFail': '電腦轉檔失敗，請改用下載後播放',
  'err.transcodeSlow': '電腦轉檔太慢，請稍後再試或下載後播放',
};
