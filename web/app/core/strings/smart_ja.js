export function texts() {
  return {
    'err.smartNone': '機器が見つかりません',
    'err.smartOffline': '「{p}」が応答しません。電源と家の Wi-Fi への接続を確認してください',
    'err.irNoHub': '赤外線リモコンが見つかりません',
    'err.irNoPower': '先にオン／オフか電源ボタンを学習してください',
    'err.irTimeout': '30 秒以内にリモコンの信号を受信できませんでした。近づけてもう一度お試しください',
    'err.tuyaAuth': 'Access ID か Secret が違うか、クラウドプロジェクトが有効になっていません',
  };
}
