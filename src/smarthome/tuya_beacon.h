#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "smarthome/model.h"

// Tuya beacons: the UDP broadcasts on ports 6666 and 6667 by which devices announce
// themselves, plain or enciphered under the beacon key.
namespace th {

// The values Tuya devices and the Tuya cloud fix, as publicly documented: the text whose MD5
// is the key of encrypted beacons, and the cloud's endpoint base URLs in the order they are
// tried (Western America, Eastern America, Central Europe, Western Europe, India, Singapore,
// China). Tests point them at their fakes before first use; in developer mode
// TARNHOLD_TUYA_CLOUD (base URLs separated by commas) replaces the endpoints.
struct TuyaSettings {
  std::string beaconText = "yGAdlopoPVldABfn";
  std::vector<std::string> cloudBases = {
      "https://openapi.tuyaus.com",      "https://openapi-ueaz.tuyaus.com", "https://openapi.tuyaeu.com",
      "https://openapi-weaz.tuyaeu.com", "https://openapi.tuyain.com",      "https://openapi-sg.iotbing.com",
      "https://openapi.tuyacn.com"};
};
TuyaSettings& tuyaSettings();

// The beacon key: MD5 of the beacon text setting, computed once.
const std::string& tuyaBeaconKey();
void tuyaBeaconKeyResetForTest();

// The beacon in one datagram from `sender`, or nothing when it is no usable beacon.
std::optional<tuyaBeacon> tuyaParseBeacon(std::string_view datagram, std::string_view sender);

// Listens on both ports for `listen` (one listen at a time in the process) and returns one
// beacon per id, the latest, sorted by address text. Empty at once when neither port opens.
std::vector<tuyaBeacon> tuyaBeacons(std::chrono::milliseconds listen);

// A JSON value in its default text form: strings unchanged, numbers in decimal, "<nil>" for
// missing or null.
std::string tuyaText(const Json* v);

}  // namespace th
