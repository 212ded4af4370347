// Japanese texts of the document sheet and the search pane of the Files tab.

export function texts() {
  return {
    'pv.converting': 'パソコンでこの文書を変換しています。初回は十数秒かかります⋯',
    'pv.more': '（ファイルが大きいため、最初の 1 MB だけを表示しています）',
    'pv.needOffice': 'この種類の文書をプレビューするには、パソコンに LibreOffice をインストールしてください（libreoffice.org から無料でダウンロードできます）。',
    'pv.none': 'この種類のファイルはプレビューできません。ダウンロードしてから開いてください。',
    'ask.open': 'ファイルを検索',
    'ask.findPh': '例：去年の京都の写真、保険契約、請求書 2024',
    'ask.go': '検索',
    'ask.findHint': '日付、種類、場所、ファイル名、内容で検索できます。',
    'ask.n': '{n} 件見つかりました',
    'ask.understood': '解釈：',
    'ask.indexing': '初めての索引を作成中です。結果はまだ完全ではないかもしれません…',
    'ask.none': '一致するファイルが見つかりません',
    'ask.more': 'さらに読み込む（残り {n} 件）',
    'kind.image': '写真',
    'kind.video': '動画',
    'kind.doc': '文書',
    'kind.audio': '音楽',
    'why.caption': 'AI の説明',
  };
}
