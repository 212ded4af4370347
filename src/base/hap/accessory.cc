/*
 * Builds the fixed service tree of an accessory, holds the live values and renders the tree as
 * JSON. The Accessory constructor numbers the tree and keeps each characteristic both in its
 * service and in a flat list, so lookups and JSON share the same objects. Values change by two
 * paths: set stores and then notifies, while write asks the write callback first and stores only
 * if it does not throw. A mutex in each characteristic guards its value and callbacks.
 */
#include "base/hap/accessory.h"

#include <algorithm>

namespace th::hap {

Characteristic::Characteristic(uint64_t aid, uint64_t iid, std::string type, std::string format,
                               std::vector<std::string> perms, Json value, std::string description)
    : aid_(aid),
      iid_(iid),
      type_(std::move(type)),
      format_(std::move(format)),
      description_(std::move(description)),
      perms_(std::move(perms)),
      value_(std::move(value)) {}

bool Characteristic::can(std::string_view perm) const {
  return std::find(perms_.begin(), perms_.end(), perm) != perms_.end();
}

Json Characteristic::value() const {
  std::lock_guard l(mu_);
  return value_;
}

void Characteristic::set(const Json& v) {
  std::function<void(const Characteristic&, const Json&)> n;
  {
    std::lock_guard l(mu_);
    value_ = v;
    n = notify_;
  }
  // Called on a copy after the lock is released, so the callback may read value(); the mutex is
  // not recursive and would deadlock otherwise.
  if (n) n(*this, v);
}

void Characteristic::onWrite(std::function<void(const Json&)> fn) {
  std::lock_guard l(mu_);
  write_ = std::move(fn);
}

bool Characteristic::accepts(const Json& v) const {
  // A bool may also come as 0 or 1, which write turns into false or true; 2 is refused.
  if (format_ == "bool") return v.is_boolean() || (v.is_number_integer() && (v == 0 || v == 1));
  if (format_ == "string") return v.is_string();
  return v.is_number();
}

// Calls neither accepts nor can, so those checks have to come first, and does not call notify_.
// While the callback runs, value() still gives the old value.
int Characteristic::write(const Json& raw) {
  Json v = format_ == "bool" && raw.is_number() ? Json(raw != 0) : raw;
  std::function<void(const Json&)> fn;
  {
    std::lock_guard l(mu_);
    fn = write_;
  }
  if (fn) {
    try {
      fn(v);
    } catch (...) {
      return kStatusCommunication;
    }
  }
  std::lock_guard l(mu_);
  value_ = v;
  return kStatusOK;
}

Json Characteristic::describe() const {
  Json j = Json::object();
  j["iid"] = iid_;
  j["type"] = type_;
  j["perms"] = perms_;
  j["format"] = format_;
  // value() takes the lock itself, so describe must not run with mu_ held. Identify lacks "pr" and
  // so shows no value.
  if (can("pr")) j["value"] = value();
  if (!description_.empty()) j["description"] = description_;
  return j;
}

Accessory::Accessory(Kind kind, uint64_t aid, AccessoryInfo info) : kind_(kind), aid_(aid), info_(std::move(info)) {
  uint64_t next = 1;
  // The returned reference lasts only until the next svc call, since growing services_ may move
  // its elements; fill one service before starting the next.
  auto svc = [&](std::string type) -> Service& {
    services_.push_back(Service{next++, std::move(type), {}});
    return services_.back();
  };
  auto chr = [&](Service& s, std::string type, std::string format, std::vector<std::string> perms, Json value,
                 std::string desc) {
    auto c = std::make_shared<Characteristic>(aid_, next++, std::move(type), std::move(format), std::move(perms),
                                              std::move(value), std::move(desc));
    s.chars.push_back(c);
    all_.push_back(c);
    return c;
  };
  // Services and characteristics draw from one counter: this service is 1, its characteristics are
  // 2 to 7, the next service is 8 and its "On" is 10. Adding or reordering a line renumbers what
  // follows.
  Service& ai = svc("3E");
  chr(ai, "14", "bool", {"pw"}, nullptr, "Identify");
  chr(ai, "20", "string", {"pr"}, info_.manufacturer, "Manufacturer");
  chr(ai, "21", "string", {"pr"}, info_.model, "Model");
  chr(ai, "23", "string", {"pr"}, info_.name, "Name");
  chr(ai, "30", "string", {"pr"}, info_.serialNumber, "Serial Number");
  chr(ai, "52", "string", {"pr"}, info_.firmwareRevision, "Firmware Revision");
  if (kind == Kind::Bridge) {
    Service& pi = svc("A2");
    chr(pi, "37", "string", {"pr"}, "1.1.0", "Version");
    return;
  }
  Service& s = svc(kind == Kind::Fan ? "40" : kind == Kind::Switch ? "49" : "47");
  s.primary = true;
  chr(s, "23", "string", {"pr"}, info_.name, "Name");
  chr(s, "25", "bool", {"pr", "pw", "ev"}, false, "On");
  if (kind == Kind::Outlet) chr(s, "26", "bool", {"pr", "ev"}, true, "Outlet In Use");
}

std::shared_ptr<Characteristic> Accessory::on() const {
  if (kind_ == Kind::Bridge) return nullptr;
  // Index 1 is the place after "Name" in the constructor; that order and this index must change
  // together.
  return services_.back().chars[1];
}

std::shared_ptr<Characteristic> Accessory::outletInUse() const {
  if (kind_ != Kind::Outlet) return nullptr;
  return services_.back().chars[2];
}

std::shared_ptr<Characteristic> Accessory::find(uint64_t iid) const {
  // Services are not in this list, so their iids, such as 1 and 8, give null.
  for (auto& c : all_)
    if (c->iid() == iid) return c;
  return nullptr;
}

Json Accessory::toJson(bool values) const {
  Json svcs = Json::array();
  for (auto& s : services_) {
    Json cs = Json::array();
    for (auto& c : s.chars) {
      Json d = c->describe();
      if (!values) d.erase("value");
      cs.push_back(std::move(d));
    }
    Json sj = Json::object();
    sj["iid"] = s.iid;
    sj["type"] = s.type;
    if (s.primary) sj["primary"] = true;
    sj["characteristics"] = std::move(cs);
    svcs.push_back(std::move(sj));
  }
  Json j = Json::object();
  j["aid"] = aid_;
  j["services"] = std::move(svcs);
  return j;
}

Json Accessory::describe() const { return toJson(true); }

Json Accessory::shape() const {
  // Names shown in the controllers are part of what they cache; values are not.
  Json j = toJson(false);
  j["name"] = info_.name;
  return j;
}

}  // namespace th::hap
