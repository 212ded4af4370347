#pragma once
#include <string>
#include <string_view>

#include "base/http/http.h"
#include "base/json.h"
#include "household/records.h"

// The companion app's side of the server: the server identity and discovery answer, app
// pairing codes, the app-lock unlock key and the backup key (one of each per physical
// device, stored only as hashes), and the /rapi/app/ router.
//
// Every function here reads or changes the state itself: call them outside mutate.
namespace th {

// The server identity (12 random bytes as unpadded URL-safe base64), made and stored on
// first use; two first calls at once agree.
std::string serverID();
// This machine's mDNS name ("<lower-case host label>.local"), or "" when the host name is
// not a valid label or is "localhost".
std::string mdnsHost();
// The first label rule of mdnsHost for a given host name ("" when it does not qualify).
std::string mdnsHostOf(std::string_view hostname);

// The address lies in the player's owner or guest overlay network (a text prefix test).
bool isTarnlumeAddr(std::string_view ip);

// The /rapi/hello answer: {"tarnhold": true, "id", "port", ["name"], ["tls"], ["lan"]}.
Json appHello();

// A new pairing code for the calling device, valid 300 s; the device's earlier app code
// ends. Returns {"qr", "base", "expires"}. Throws appNeedLan or noAddr_lan.
Json appLinkCode(const http::Request& r, const Device& d);

// The app claims a pairing code: makes the app device with the creator's role, person,
// folder and upload right (read now) and sets its session cookie. Throws tooMany,
// badInvite or noDevice; a failed claim changes nothing.
Device claimApp(http::ResponseWriter& w, const std::string& secret, const std::string& name,
                const std::string& address);
// /rapi/app/claim for the router: reads the body and claims; {"ok": true, "me": ...}.
Json apiAppClaim(http::ResponseWriter& w, http::Request& r, const std::string& address);

// Checks the app-lock unlock key and marks the device unlocked. Throws appKeyOther,
// appNoKey or tooMany (over 10 tries in 300 s per device, right key or not).
void appUnlock(const Device& d, const std::string& key);
// The key is this app device's backup key (constant-time comparison of hashes).
bool appBackupKeyOK(const Device& d, const std::string& key);

// The /rapi/app/... router (POST only and the app flag are the caller's gates).
void appAPI(http::ResponseWriter& w, http::Request& r, const std::string& path, const Device& d);

// Installs the app unlock and twin services into the PIN and login-code routes.
void registerAppRoutes();

}  // namespace th
