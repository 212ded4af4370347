'use strict';
// The reference bridge of bench/hap: hap-nodejs serving the same outlets as our test bridge.
//   node hapnodejs_bridge.js STORE_DIR OUTLETS BIND_ADDRESS
// Writes {"ready": true, "port": n} once it listens; runs until its standard input ends.
const hap = require('hap-nodejs');

const [store, count, bind] = [process.argv[2], Number(process.argv[3] || 40), process.argv[4] || '127.0.0.1'];
hap.HAPStorage.setCustomStoragePath(store);
const bridge = new hap.Bridge('Tarnhold', hap.uuid.generate('bench-hap-bridge'));
for (let i = 1; i <= count; i++) {
  const acc = new hap.Accessory(`Outlet ${i}`, hap.uuid.generate(`bench-hap-outlet-${i}`));
  acc
    .getService(hap.Service.AccessoryInformation)
    .setCharacteristic(hap.Characteristic.Manufacturer, 'DoHome')
    .setCharacteristic(hap.Characteristic.Model, 'plug')
    .setCharacteristic(hap.Characteristic.SerialNumber, `dev${i + 1}`)
    .setCharacteristic(hap.Characteristic.FirmwareRevision, '1.0.0');
  const outlet = acc.addService(hap.Service.Outlet, `Outlet ${i}`);
  let on = false;
  outlet.getCharacteristic(hap.Characteristic.On).onGet(() => on).onSet((v) => {
    on = !!v;
  });
  outlet.getCharacteristic(hap.Characteristic.OutletInUse).updateValue(true);
  bridge.addBridgedAccessory(acc);
}
bridge.on('listening', (port) => process.stdout.write(JSON.stringify({ ready: true, port }) + '\n'));
bridge.publish({
  username: '1A:2B:3C:4D:5E:6F',
  pincode: '031-45-154',
  category: hap.Categories.BRIDGE,
  port: 0,
  bind,
  advertiser: hap.MDNSAdvertiser.CIAO,
});
process.stdin.resume();
process.stdin.on('end', () => bridge.unpublish().finally(() => process.exit(0)));
