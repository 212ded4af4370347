#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"

// The accessory database: accessories with services and characteristics, numbered by
// accessory id (aid) and instance id (iid), as GET /accessories describes them.
namespace th::hap {

// Per-characteristic statuses of the protocol.
enum Status : int {
  kStatusOK = 0,
  kStatusDenied = -70401,
  kStatusCommunication = -70402,
  kStatusReadOnly = -70404,
  kStatusWriteOnly = -70405,
  kStatusNoNotify = -70406,
  kStatusNotFound = -70409,
  kStatusInvalidValue = -70410,
};

class Characteristic {
 public:
  Characteristic(uint64_t aid, uint64_t iid, std::string type, std::string format, std::vector<std::string> perms,
                 Json value, std::string description = {});
  uint64_t aid() const { return aid_; }
  uint64_t iid() const { return iid_; }
  bool can(std::string_view perm) const;  // "pr", "pw", "ev"

  Json value() const;
  // A change made by the program (not by a controller): stores the value and notifies the
  // controllers that subscribed to it.
  void set(const Json& v);
  // The write callback, run on the server's connection task for each controller write with a
  // value of the right type. It throws to refuse; the controller then sees -70402 and the
  // value stays as it was.
  void onWrite(std::function<void(const Json&)> fn);
  // Checks a controller's value against the format; false when it does not fit.
  bool accepts(const Json& v) const;

  Json describe() const;

 private:
  friend class Server;
  // A controller write: runs the callback, then stores the value. Returns the status.
  int write(const Json& v);
  uint64_t aid_, iid_;
  std::string type_, format_, description_;
  std::vector<std::string> perms_;
  mutable std::mutex mu_;  // guards value_, write_, notify_
  Json value_;
  std::function<void(const Json&)> write_;
  std::function<void(const Characteristic&, const Json&)> notify_;
};

struct AccessoryInfo {
  std::string name, manufacturer, model, serialNumber, firmwareRevision;
};

class Accessory {
 public:
  enum class Kind { Bridge, Fan, Switch, Outlet };
  // The Accessory Information service (with Identify) and, by kind, Protocol Information (the
  // bridge) or a Fan, Switch or Outlet service with "On" (an Outlet also "Outlet In Use",
  // true). Its iids are numbered from 1 in that order.
  Accessory(Kind kind, uint64_t aid, AccessoryInfo info);
  uint64_t aid() const { return aid_; }
  Kind kind() const { return kind_; }
  const AccessoryInfo& info() const { return info_; }
  // "On" of its service; null for the bridge.
  std::shared_ptr<Characteristic> on() const;
  std::shared_ptr<Characteristic> outletInUse() const;
  std::shared_ptr<Characteristic> find(uint64_t iid) const;
  const std::vector<std::shared_ptr<Characteristic>>& characteristics() const { return all_; }

  Json describe() const;  // with current values
  Json shape() const;     // without values: what controllers cache

 private:
  struct Service {
    uint64_t iid;
    std::string type;
    std::vector<std::shared_ptr<Characteristic>> chars;
    bool primary = false;
  };
  Json toJson(bool values) const;
  Kind kind_;
  uint64_t aid_;
  AccessoryInfo info_;
  std::vector<Service> services_;
  std::vector<std::shared_ptr<Characteristic>> all_;
};

}  // namespace th::hap
