// Japanese: the software update card and its sheets.

export function texts() {
  return {
    'upd.title': 'ソフトウェア更新',
    'upd.cur': '現在のバージョン',
    'upd.hint': '設定とデータはそのまま残ります。',
    'upd.pick': '新しいバージョンをアップロード',
    'upd.uploading': 'アップロード中',
    'upd.checking': 'パソコンが更新ファイルを確認しています…',
    'upd.failed': '失敗',
    'upd.pending': '{v} をアップロード済み、まだ更新していません',
    'upd.see': '更新内容を見る',
    'upd.homeWarn': '新しいバージョン {v} の準備ができています。確認すると更新します',
    'upd.confirmQ': '{v} に更新しますか？',
    'upd.fromTo': '現在 {c} → 新しいバージョン {v}',
    'upd.olderWarn': '注意：{v} は現在の {c} より古いため、更新すると前のバージョンに戻ります。',
    'upd.sameWarn': '{v} は現在のバージョンです。更新すると入れ直しになります。',
    'upd.between': '間のバージョンで追加された内容（{n} 件）',
    'upd.go': '更新',
    'upd.later': 'あとで決める',
    'upd.discard': '更新せずにアップロードを削除',
    'upd.discarded': 'アップロードしたバージョンを削除しました',
    'upd.applying': '{v} を受け取りました。更新しています…',
    'upd.applyNote': '10～30 秒ほどかかります。終わると自動で再読み込みします。このページは閉じないでください',
    'upd.stillUp': 'まだ更新中です。少ししてから再読み込みしてください',
    'upd.reload': '再読み込み',
    'err.updBadFile': 'Tarnhold NAS 版の更新ファイルではありません',
    'err.updNoPlatform': 'zip にこのパソコン用のビルドがありません（{p}）',
    'err.updTooOld': 'このバージョンはパソコンの起動プログラム（{p}）より古いため、適用できません',
    'err.updNoStaged': '待機中のバージョンがありません。もう一度アップロードしてください',
  };
}
