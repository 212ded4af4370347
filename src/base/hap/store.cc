/*
 * Keeps the accessory's identity and its controller pairings in memory, backed by two JSON files.
 * The constructor loads both files, or draws a new identity and saves it at once. After that,
 * reads are answered from memory, and each change rewrites the whole file it belongs to before the
 * call returns. The public methods here take mu_ and the save helpers do not, so a helper must be
 * called with the lock held or from the constructor.
 */
#include "base/hap/store.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "base/json.h"

namespace th::hap {
namespace {

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A missing key reads as an empty string and so fails the length check, like a value of the wrong
// size.
std::string hexOf(const Json& j, const char* key, size_t bytes, const std::string& file) {
  auto v = hexDecode(j.value(key, ""));
  if (!v || v->size() != bytes) throw std::runtime_error("homekit store: bad " + std::string(key) + " in " + file);
  return *v;
}

}  // namespace

Store::Store(std::string dir) : dir_(std::move(dir)) {
  // The chmod also sets the mode on a folder that already existed and undoes what the umask took
  // away.
  mkdirAll(dir_, 0700);
  ::chmod(dir_.c_str(), 0700);
  if (!isDirPath(dir_)) throw std::runtime_error("homekit store: cannot make " + dir_);
  std::string acc = joinPath(dir_, "accessory.json"), prs = joinPath(dir_, "pairings.json");
  if (auto text = readFile(acc)) {
    try {
      Json j = parseJson(*text);
      pairingId_ = j.at("pairingId").get<std::string>();
      seed_ = hexOf(j, "privateKey", 32, acc);
      config_ = j.value("configNumber", 1u);
      dbHash_ = j.value("dbHash", "");
      // 17 characters are six two-digit hex bytes and the five colons between them.
      if (pairingId_.size() != 17 || config_ < 1 || config_ > 65535) throw std::runtime_error("bad values");
    } catch (const std::exception& e) {
      throw std::runtime_error("homekit store: " + acc + " does not read: " + e.what());
    }
  } else {
    std::string id = randomBytes(6);
    for (size_t i = 0; i < id.size(); i++) {
      if (i) pairingId_ += ':';
      std::string h = hexEncode(id.substr(i, 1));
      for (auto& c : h) c = char(toupper(c));
      pairingId_ += h;
    }
    seed_ = randomBytes(32);
    // dbHash_ is still empty here, which is how noteDatabase later knows the first hash and keeps
    // the number at 1.
    saveAccessory();
  }
  if (auto text = readFile(prs)) {
    try {
      Json j = parseJson(*text);
      for (auto& p : j.at("pairings")) {
        Pairing x{p.at("id").get<std::string>(), hexOf(p, "publicKey", 32, prs), p.value("admin", false)};
        pairings_.push_back(std::move(x));
      }
    } catch (const std::exception& e) {
      throw std::runtime_error("homekit store: " + prs + " does not read: " + e.what());
    }
  }
}

void Store::saveAccessory() const {
  Json j = Json::object();
  j["pairingId"] = pairingId_;
  j["privateKey"] = hexEncode(seed_);
  j["configNumber"] = config_;
  j["dbHash"] = dbHash_;
  writeFileSync(joinPath(dir_, "accessory.json"), dumpJson(j, 1) + "\n", 0600);
}

void Store::savePairings() const {
  Json list = Json::array();
  for (auto& p : pairings_) list.push_back({{"id", p.id}, {"publicKey", hexEncode(p.publicKey)}, {"admin", p.admin}});
  Json j = Json::object();
  j["pairings"] = list;
  writeFileSync(joinPath(dir_, "pairings.json"), dumpJson(j, 1) + "\n", 0600);
}

uint32_t Store::configNumber() const {
  std::lock_guard l(mu_);
  return config_;
}

// The number wraps within its range: 3 becomes 4, and 65535 becomes 1, never 0, which the
// constructor would refuse on the next load.
uint32_t Store::noteDatabase(const std::string& hash) {
  std::lock_guard l(mu_);
  if (hash == dbHash_) return config_;
  if (!dbHash_.empty()) config_ = config_ >= 65535 ? 1 : config_ + 1;
  dbHash_ = hash;
  saveAccessory();
  return config_;
}

std::vector<Pairing> Store::pairings() const {
  std::lock_guard l(mu_);
  return pairings_;
}

std::optional<Pairing> Store::find(const std::string& id) const {
  std::lock_guard l(mu_);
  for (auto& p : pairings_)
    if (p.id == id) return p;
  return std::nullopt;
}

// The copy in old is put back when saving throws, so memory does not hold a pairing that the
// caller was told failed.
void Store::put(const Pairing& p) {
  std::lock_guard l(mu_);
  auto old = pairings_;
  bool found = false;
  for (auto& q : pairings_)
    if (q.id == p.id) {
      q = p;
      found = true;
    }
  if (!found) pairings_.push_back(p);
  try {
    savePairings();
  } catch (...) {
    pairings_ = std::move(old);
    throw;
  }
}

// With one admin and two plain controllers, removing the admin clears all three. An unknown id
// returns false without writing, and a failed save restores the list.
bool Store::remove(const std::string& id) {
  std::lock_guard l(mu_);
  auto old = pairings_;
  std::erase_if(pairings_, [&](const Pairing& p) { return p.id == id; });
  if (pairings_.size() == old.size()) return false;
  bool admin = false;
  for (auto& p : pairings_) admin = admin || p.admin;
  if (!admin) pairings_.clear();
  try {
    savePairings();
  } catch (...) {
    pairings_ = std::move(old);
    throw;
  }
  return true;
}

bool Store::hasAdmin() const {
  std::lock_guard l(mu_);
  for (auto& p : pairings_)
    if (p.admin) return true;
  return false;
}

}  // namespace th::hap
