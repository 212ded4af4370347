/*
 * Works out whether a PDF is encrypted and whether the empty password opens it, then turns stream
 * bytes into clear text. pdfDoc::decrypt expects the objects parse() found; cryptSetup derives and
 * checks the file key from them. The result goes into crypt, which decode() uses for each stream
 * through pdfCrypt::stream. The key path splits at revision 4: MD5 and RC4 up to there, pdfHash6
 * and AES above.
 */
#include "files/pdfcrypt.h"

#include <array>

#include "base/crypto.h"
#include "files/pdfobj.h"

namespace th {

std::string_view pdfPadding() {
  static constexpr char pad[] =
      "\x28\xBF\x4E\x5E\x4E\x75\x8A\x41\x64\x00\x4E\x56\xFF\xFA\x01\x08"
      "\x2E\x2E\x00\xB6\xD0\x68\x3E\x80\x2F\x0C\xA9\xFE\x64\x53\x69\x7A";
  // The length is given because the padding contains a zero byte, where a plain C string would
  // end.
  return std::string_view(pad, 32);
}

std::string rc4(std::string_view key, std::string_view data) {
  if (key.empty()) return std::string(data);
  std::array<uint8_t, 256> s;
  for (int i = 0; i < 256; i++) s[i] = (uint8_t)i;
  for (int i = 0, j = 0; i < 256; i++) {
    j = (j + s[i] + (uint8_t)key[i % key.size()]) & 255;
    std::swap(s[i], s[j]);
  }
  std::string out(data);
  uint8_t i = 0, j = 0;
  for (char& c : out) {
    i++;
    j += s[i];
    std::swap(s[i], s[j]);
    c = (char)((uint8_t)c ^ s[(uint8_t)(s[i] + s[j])]);
  }
  return out;
}

std::string pdfHash6(int64_t revision, std::string_view password, std::string_view salt, std::string_view extra) {
  std::string k = sha256(std::string(password) + std::string(salt) + std::string(extra));
  if (revision < 6) return k;
  for (int round = 1;; round++) {
    std::string one = std::string(password) + k + std::string(extra), k1;
    k1.reserve(one.size() * 64);
    for (int i = 0; i < 64; i++) k1 += one;
    auto e = aesCbcEncrypt(std::string_view(k).substr(0, 16), std::string_view(k).substr(16, 16), k1);
    if (!e || e->size() < 16) return std::string(32, '\0');
    // 256 leaves remainder 1 when divided by 3, so the byte sum has the same remainder as the 16
    // bytes read as one big number.
    unsigned sum = 0;
    for (int i = 0; i < 16; i++) sum += (uint8_t)(*e)[i];
    k = sum % 3 == 0 ? sha256(*e) : sum % 3 == 1 ? sha384(*e) : sha512(*e);
    // At least 64 rounds run; round 64 ends the loop when the last byte is at most 32, round 65
    // when it is at most 33.
    if (round >= 64 && (int)(uint8_t)e->back() <= round - 32) break;
  }
  return k.substr(0, 32);
}

std::string pdfCrypt::stream(int64_t number, int64_t gen, std::string_view data) const {
  if (none || data.empty()) return std::string(data);
  std::string k = key;
  if (!v5) {
    // Each object gets its own key: the low three bytes of its number and two of its generation,
    // lowest first, are hashed with the file key. A 5-byte file key gives 10 bytes, a 16-byte one
    // stays at 16.
    std::string m = key;
    m += (char)(number & 0xff), m += (char)(number >> 8 & 0xff), m += (char)(number >> 16 & 0xff);
    m += (char)(gen & 0xff), m += (char)(gen >> 8 & 0xff);
    if (aes) m += "sAlT";
    k = md5(m).substr(0, std::min<size_t>(key.size() + 5, 16));
  }
  if (!aes) return rc4(k, data);
  // The first 16 bytes are the initialization vector, so at least one more block must follow.
  if (data.size() < 32 || data.size() % 16) return {};
  auto out = aesCbcDecrypt(k, data.substr(0, 16), data.substr(16));
  if (!out) return {};
  unsigned last = out->empty() ? 0 : (uint8_t)out->back();
  if (last >= 1 && last <= 16 && last <= out->size()) out->erase(out->size() - last);
  return std::move(*out);
}

namespace {

std::string le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; i++) s[i] = (char)(v >> (8 * i) & 0xff);
  return s;
}

}  // namespace

// The flag is false when the document cannot be opened; no handler with true means it is not
// encrypted.
std::pair<std::optional<pdfCrypt>, bool> pdfDoc::cryptSetup() {
  std::string_view enc, id;
  std::string_view s = data;
  if (size_t t = s.rfind("trailer"); t != std::string_view::npos) {
    size_t v = pdfSkipWS(s, t + 7), ve = pdfValueEnd(s, v);
    std::string_view dict = s.substr(v, ve - v);
    enc = pdfDictGet(dict, "Encrypt");
    id = pdfDictGet(dict, "ID");
  }
  // Files with cross-reference streams may have no trailer, so the same entries are looked up in
  // the XRef objects.
  if (enc.empty()) {
    for (auto& [num, o] : objs) {
      if (!o.isStm || pdfName(resolve(pdfDictGet(o.val, "Type"))) != "XRef") continue;
      std::string_view e = pdfDictGet(o.val, "Encrypt");
      if (pdfTrim(e).empty()) continue;
      enc = e;
      id = pdfDictGet(o.val, "ID");
      break;
    }
  }
  if (pdfTrim(enc).empty()) return {std::nullopt, true};
  std::string_view ed = resolve(enc);
  auto get = [&](std::string_view k) { return resolve(pdfDictGet(ed, k)); };
  if (pdfName(get("Filter")) != "Standard") return {std::nullopt, false};
  int64_t v = intOf(pdfDictGet(ed, "V")), r = intOf(pdfDictGet(ed, "R"));
  std::string o = pdfStr(get("O")), u = pdfStr(get("U"));
  pdfCrypt c;
  if (v == 4 || v == 5) {
    std::string_view cf = get("CF");
    if (!cf.empty()) {
      std::string_view stmf = pdfName(get("StmF"));
      if (stmf.empty() || stmf == "Identity") {
        c.none = true;
        return {c, true};
      }
      std::string_view cfm = pdfName(resolve(pdfDictGet(resolve(pdfDictGet(cf, stmf)), "CFM")));
      if (cfm == "None") {
        c.none = true;
        return {c, true};
      }
      if (cfm == "AESV2") c.aes = true;
      if (cfm == "AESV3") c.aes = c.v5 = true;
    }
  }
  if (r <= 4) {
    std::vector<std::string_view> ids = pdfArray(resolve(id));
    std::string id0 = ids.empty() ? std::string() : pdfStr(ids[0]);
    size_t n = 16;
    if (r < 3) {
      n = 5;
    } else if (int64_t len = intOf(pdfDictGet(ed, "Length")); len >= 40 && len <= 128) {
      // Length counts bits: 128 gives a 16-byte key.
      n = (size_t)len / 8;
    }
    int64_t p = pdfInt(pdfTrim(get("P"))).value_or(0);
    std::string m(pdfPadding());
    m += o.substr(0, 32);
    // The permissions enter as 32 bits, lowest byte first: -4 becomes FC FF FF FF.
    m += le32((uint32_t)p);
    m += id0;
    if (r >= 4 && get("EncryptMetadata") == "false") m += "\xff\xff\xff\xff";
    std::string h = md5(m);
    if (r >= 3)
      for (int i = 0; i < 50; i++) h = md5(h.substr(0, n));
    std::string key = h.substr(0, n);
    bool right;
    if (r == 2) {
      right = u.size() >= 32 && u.compare(0, 32, rc4(key, pdfPadding())) == 0;
    } else {
      std::string x = md5(std::string(pdfPadding()) + id0);
      for (int i = 0; i < 20; i++) {
        std::string ki = key;
        for (char& ch : ki) ch = (char)(ch ^ i);
        x = rc4(ki, x);
      }
      // From revision 3 on, just the first 16 bytes of U are defined by the check; the rest is
      // filler.
      right = u.size() >= 16 && u.compare(0, 16, x) == 0;
    }
    if (!right) return {std::nullopt, false};
    c.key = key;
    return {c, true};
  }
  if (u.size() < 48) return {std::nullopt, false};
  std::string_view uv = u;
  // U holds a 32-byte hash, 8 bytes of salt for this check and 8 for the key that unwraps UE.
  if (pdfHash6(r, "", uv.substr(32, 8), "") != uv.substr(0, 32)) return {std::nullopt, false};
  std::string ue = pdfStr(get("UE"));
  if (ue.size() < 32) return {std::nullopt, false};
  auto key = aesCbcDecrypt(pdfHash6(r, "", uv.substr(40, 8), ""), std::string(16, '\0'), ue.substr(0, 32));
  if (!key) return {std::nullopt, false};
  c.key = *key;
  c.aes = c.v5 = true;
  return {c, true};
}

bool pdfDoc::decrypt() {
  auto [c, ok] = cryptSetup();
  if (!ok) return false;
  // crypt must be set before expandStms, which decodes object streams that may be encrypted
  // themselves and keeps the results.
  crypt = c;
  expandStms();
  return true;
}

}  // namespace th
