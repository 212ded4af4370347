export function texts() {
  return {
    'err.smartNone': '找不到這個設備',
    'err.smartOffline': '「{p}」沒有回應，請確認有插電、連著家裡的 Wi-Fi',
    'err.irNoHub': '找不到這台紅外線遙控器',
    'err.irNoPower': '要先學「開」「關」或「電源」按鈕',
    'err.irTimeout': '30 秒內沒有收到遙控器的訊號，請靠近一點再試一次',
    'err.tuyaAuth': 'Access ID 或 Secret 不對，或雲端專案還沒開通',
    'err.smartStandalone': '智慧家庭目前只有獨立 NAS 版可以用',
    'err.smartBadName': '名稱不能空白，最多 32 個字',
    'err.tuyaNone': '家中網路上沒有聽到 Tuya 設備，請確認紅外線遙控器有插電',
    'err.tuyaNoDev': '雲端專案裡找不到家裡的 Tuya 設備，請先在專案的「設備」裡連結 SmartLife 帳號',
    'err.irBadBtn': '按鈕名稱不能空白，最多 16 個字',
    'err.irBusy': '正在學別的按鈕，請等一下',
    'err.irHubUsed': '還有設備用這台紅外線遙控器，請先刪掉那些設備',
  };
}
