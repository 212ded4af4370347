export function texts() {
  return {
    'err.smartNone': '找不到這個設備',
    'err.smartOffline': '「{p}」沒有回應，請確認有插電、連著家裡的 Wi-Fi',
    'err.irNoHub': '找不到這台紅外線遙控器',
    'err.irNoPower': '要先學「開」「關」或「電源」按鈕',
    'err.irTimeout': '30 秒內沒有收到遙控器的訊號，請靠近一點再試一次',
    'err.tuyaAuth': 'Access ID 或 Secret 不對，或雲端專案還沒開通',
  };
}
