export function texts() {
  return {
    'err.smartNone': 'Device not found',
    'err.smartOffline': '"{p}" is not responding. Check that it is plugged in and on your home Wi-Fi.',
    'err.irNoHub': 'IR blaster not found',
    'err.irNoPower': 'Learn an On/Off or Power button first',
    'err.irTimeout': 'No remote signal within 30 seconds. Move closer and try again.',
    'err.tuyaAuth': 'Wrong Access ID or Secret, or the cloud project is not active',
    'err.smartStandalone': 'Smart home is only available in the standalone NAS edition for now',
    'err.smartBadName': 'Name cannot be empty (up to 32 characters)',
    'err.tuyaNone': 'No Tuya devices heard on the home network. Make sure the IR blaster is plugged in.',
    'err.tuyaNoDev': 'Your Tuya devices are not in the cloud project. Link your Smart Life account under Devices in the project first.',
    'err.irBadBtn': 'Button name cannot be empty (up to 16 characters)',
    'err.irBusy': 'Another button is being learned. Please wait.',
    'err.irHubUsed': 'Some devices still use this IR blaster. Delete them first.',
  };
}
