/*
 * Defines the stored records as plain structs, each with a visit method that pairs its members
 * with their JSON keys. A visitor passed to visit sees the fields one by one, so the same list can
 * serve any code that walks a record. Records refer to each other by ID strings, not pointers: a
 * Device names its User, a Share its giver and recipient, a JoinReq the Device it became. Nothing
 * here checks those links, so code that removes a record must also deal with the ones that name
 * it.
 */
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"

// The household's records as they are kept in state.json. Every record keeps keys it
// does not know in `extra` and writes them back, so no stored data is lost. Every field has
// a default, so a record may be written with designated initializers naming only some fields.
namespace th {

struct Fav {
  std::string Name{}, Path{}, Key{};
  Json extra{};
  // The quoted keys are the stored format: a member can be renamed freely, but a changed key no
  // longer finds the data already saved. A new member needs an entry here, or visitors never see
  // it.
  template <class V> void visit(V& v) { v("name", Name); v("path", Path); v("key", Key); }
};

// One paired device. User is empty for a device without a person. Folder and CanUpload are copies,
// taken from the User record when a login code is approved for a person.
struct Device {
  std::string ID{}, Name{}, Role{}, Hash{};
  std::vector<std::string> Hashes{};
  std::string User{}, Folder{};
  bool CanUpload = false, FavSet = false;
  std::vector<Fav> Favs{};
  int64_t Created = 0, LastSeen = 0;
  std::string IP{};
  bool App = false;
  std::string AppKey{}, BkKey{}, Lang{}, LangPref{}, Theme{};
  std::map<std::string, std::string> Show{};
  std::string Shortcut{}, P2PPeer{}, Twin{}, PcKey{}, PcName{};
  Json extra{};
  template <class V> void visit(V& v) {
    v("id", ID); v("name", Name); v("role", Role); v("hash", Hash); v("hashes", Hashes, kOmitEmpty);
    v("user", User, kOmitEmpty); v("folder", Folder); v("canUpload", CanUpload); v("favSet", FavSet);
    v("favs", Favs); v("created", Created); v("lastSeen", LastSeen); v("ip", IP); v("app", App, kOmitEmpty);
    v("appKey", AppKey, kOmitEmpty); v("bkKey", BkKey, kOmitEmpty); v("lang", Lang, kOmitEmpty);
    v("langPref", LangPref, kOmitEmpty); v("theme", Theme, kOmitEmpty); v("show", Show, kOmitEmpty);
    v("shortcut", Shortcut, kOmitEmpty); v("p2pPeer", P2PPeer, kOmitEmpty); v("twin", Twin, kOmitEmpty);
    v("pcKey", PcKey, kOmitEmpty); v("pcName", PcName, kOmitEmpty);
  }
  // An exact match: any other role, an empty one included, is not admin. personKey then returns
  // User, which may be empty, and callers must treat an empty key as nobody.
  bool isAdmin() const { return Role == "admin"; }
  // "@owner" for the owner's devices, else the person's ID.
  std::string personKey() const { return Role == "admin" ? "@owner" : User; }
};

// A person of the household. ID is what Device.User, Share.From and Share.To hold, so it must stay
// the same while Name and Folder may change.
struct User {
  std::string ID{}, Name{}, Folder{};
  bool CanUpload = false;
  int64_t Created = 0;
  bool AICap = false;
  std::vector<std::string> AIDirs{};
  std::string Lang{}, LangPref{}, Theme{};
  std::map<std::string, std::string> Show{};
  std::string Shortcut{};
  Json extra{};
  template <class V> void visit(V& v) {
    v("id", ID); v("name", Name); v("folder", Folder); v("canUpload", CanUpload); v("created", Created);
    v("aiCap", AICap, kOmitEmpty); v("aiDirs", AIDirs, kOmitEmpty); v("lang", Lang, kOmitEmpty);
    v("langPref", LangPref, kOmitEmpty); v("theme", Theme, kOmitEmpty); v("show", Show, kOmitEmpty);
    v("shortcut", Shortcut, kOmitEmpty);
  }
};

// The owner has no ID: a share to the owner says "@owner" in To, and a share from the owner has an
// empty From.
struct Owner {
  std::string Root{};
  bool FavSet = false;
  std::vector<Fav> Favs{};
  std::string Lang{}, LangPref{}, Theme{};
  std::map<std::string, std::string> Show{};
  std::string Shortcut{};
  bool AICap = false, AICapMig = false;
  std::vector<std::string> AIDirs{};
  Json extra{};
  template <class V> void visit(V& v) {
    v("root", Root); v("favSet", FavSet); v("favs", Favs); v("lang", Lang, kOmitEmpty);
    v("langPref", LangPref, kOmitEmpty); v("theme", Theme, kOmitEmpty); v("show", Show, kOmitEmpty);
    v("shortcut", Shortcut, kOmitEmpty); v("aiCap", AICap, kOmitEmpty); v("aiCapMig", AICapMig, kOmitEmpty);
    v("aiDirs", AIDirs, kOmitEmpty);
  }
};

struct Invite {
  std::string ID{}, Kind{}, Hash{}, Role{}, Device{}, Name{}, User{}, Folder{};
  bool CanUpload = false;
  int64_t Expires = 0, Created = 0;
  std::string P2PPeer{};
  Json extra{};
  template <class V> void visit(V& v) {
    v("id", ID); v("kind", Kind, kOmitEmpty); v("hash", Hash); v("role", Role); v("device", Device, kOmitEmpty);
    v("name", Name); v("user", User, kOmitEmpty); v("folder", Folder); v("canUpload", CanUpload);
    v("expires", Expires); v("created", Created); v("p2pPeer", P2PPeer, kOmitEmpty);
  }
};

struct InvGone {
  std::string Hash{};
  int64_t Expires = 0;
  template <class V> void visit(V& v) { v("h", Hash); v("e", Expires); }
};

// A browser's wish to join, with two separate clocks. For a QR request made at 1000, CodeExp is
// 1120 and Expires 2800; approval at 1100 sets Status to "approved", Device to the new ID, empties
// Code and moves Expires to 4700.
struct JoinReq {
  std::string ID{}, Hash{}, Name{}, Net{}, IP{}, UA{}, Status{}, Device{}, NASUser{};
  bool QR = false;
  // Holds the hash of the login code, never the clear code, and is empty once a code has been
  // approved.
  std::string Code{};
  int64_t CodeExp = 0;
  // The ID of an existing device. When set, approval adds an identity to that device instead of
  // making one from this request.
  std::string TwinOf{};
  int64_t Created = 0, Expires = 0;
  Json extra{};
  template <class V> void visit(V& v) {
    v("id", ID); v("hash", Hash); v("name", Name); v("net", Net); v("ip", IP); v("ua", UA); v("status", Status);
    v("device", Device, kOmitEmpty); v("nasUser", NASUser, kOmitEmpty); v("qr", QR, kOmitEmpty);
    v("code", Code, kOmitEmpty); v("codeExp", CodeExp, kOmitEmpty); v("twinOf", TwinOf, kOmitEmpty);
    v("created", Created); v("expires", Expires);
  }
};

struct Share {
  std::string ID{}, Path{}, From{}, To{}, Perm{};
  bool NoDL = false;
  int64_t Created = 0;
  Json extra{};
  template <class V> void visit(V& v) {
    v("id", ID); v("path", Path); v("from", From); v("to", To); v("perm", Perm); v("noDl", NoDL);
    v("created", Created);
  }
};

struct PolicyLog {
  int64_t At = 0;
  std::string By{}, Key{};
  bool On = false;
  template <class V> void visit(V& v) { v("at", At); v("by", By); v("key", Key); v("on", On); }
};

// All flags start as false, so a household without a stored policy keeps family folders private
// from the owner's devices.
struct HousePolicy {
  bool VaultOff = false, BoomOff = false, AdminSees = false;
  std::vector<PolicyLog> Log{};
  Json extra{};
  template <class V> void visit(V& v) {
    v("vaultOff", VaultOff, kOmitEmpty); v("boomOff", BoomOff, kOmitEmpty); v("adminSees", AdminSees, kOmitEmpty);
    v("log", Log, kOmitEmpty);
  }
};

// Salt, Hash and Iter belong together: a hash can be checked only with the values it was made
// with, so replace all three at once.
struct PinRec {
  Bytes Salt{}, Hash{};
  int64_t Iter = 0, Set = 0;
  bool Digits = false, Revoked = false;
  Json extra{};
  template <class V> void visit(V& v) {
    v("salt", Salt); v("hash", Hash); v("iter", Iter); v("set", Set); v("digits", Digits, kOmitEmpty);
    v("revoked", Revoked, kOmitEmpty);
  }
};

struct Account {
  std::string Name{}, Salt{}, Hash{};
  int64_t Iter = 0, Created = 0, Changed = 0;
  Json extra{};
  template <class V> void visit(V& v) {
    v("name", Name); v("salt", Salt); v("hash", Hash); v("iter", Iter); v("created", Created);
    v("changed", Changed, kOmitEmpty);
  }
};

struct WebAdmin {
  std::string Salt{}, Hash{};
  int64_t Iter = 0;
  Json extra{};
  template <class V> void visit(V& v) { v("salt", Salt); v("hash", Hash); v("iter", Iter); }
};

}  // namespace th
