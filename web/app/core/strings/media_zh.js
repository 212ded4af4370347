// Traditional Chinese texts of the photo and video library: demo mode.

export function texts() {
  return {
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
}
