export function texts() {
  return {
    'err.smartNone': 'Device not found',
    'err.smartOffline': '"{p}" is not responding. Check that it is plugged in and on your home Wi-Fi.',
    'err.irNoHub': 'IR blaster not found',
    'err.irNoPower': 'Learn an On/Off or Power button first',
    'err.irTimeout': 'No remote signal within 30 seconds. Move closer and try again.',
    'err.tuyaAuth': 'Wrong Access ID or Secret, or the cloud project is not active',
  };
}
