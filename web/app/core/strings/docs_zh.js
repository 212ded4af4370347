// Traditional Chinese texts of the document sheet and the search pane of the Files tab.

export function texts() {
  return {
    'pv.converting': '電腦正在轉換這份文件，第一次需要十幾秒⋯',
    'pv.more': '（檔案較大，只顯示前 1 MB）',
    'pv.needOffice': '要預覽這種文件，電腦需要安裝 LibreOffice（可以到 libreoffice.org 免費下載）。',
    'pv.none': '這種檔案無法預覽，可以下載後開啟。',
    'ask.open': '搜尋檔案',
    'ask.findPh': '例：去年京都的照片、保險合約、發票 2024',
    'ask.go': '搜尋',
    'ask.findHint': '可以搜日期、種類、地點、檔名或內容。',
    'ask.n': '找到 {n} 個',
    'ask.understood': '理解為：',
    'ask.indexing': '第一次建立索引中，結果可能還不完整…',
    'ask.none': '找不到符合的檔案',
    'ask.more': '載入更多（還有 {n} 個）',
    'kind.image': '照片',
    'kind.video': '影片',
    'kind.doc': '文件',
    'kind.audio': '音樂',
    'why.caption': 'AI 描述',
  };
}
