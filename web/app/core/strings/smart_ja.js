export function texts() {
  return {
    'err.smartNone': '機器が見つかりません',
    'err.smartOffline': '「{p}」が応答しません。電源と家の Wi-Fi への接続を確認してください',
    'err.irNoHub': '赤外線リモコンが見つかりません',
    'err.irNoPower': '先にオン／オフか電源ボタンを学習してください',
    'err.irTimeout': '30 秒以内にリモコンの信号を受信できませんでした。近づけてもう一度お試しください',
    'err.tuyaAuth': 'Access ID か Secret が違うか、クラウドプロジェクトが有効になっていません',
    'err.smartStandalone': 'スマートホームは今のところ単体 NAS 版でのみ使えます',
    'err.smartBadName': '名前は空にできません（32 文字まで）',
    'err.tuyaNone': '家のネットワークで Tuya 機器が見つかりません。赤外線リモコンの電源が入っているか確認してください',
    'err.tuyaNoDev': 'クラウドプロジェクトに家の Tuya 機器がありません。先にプロジェクトの「デバイス」で Smart Life アカウントを連携してください',
    'err.irBadBtn': 'ボタン名は空にできません（16 文字まで）',
    'err.irBusy': '別のボタンを学習中です。少しお待ちください',
    'err.irHubUsed': 'この赤外線リモコンを使っている機器があります。先にそれらを削除してください',
  };
}
