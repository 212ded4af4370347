#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace th {

// One mutex per key, made on demand: a key's entry lives only while someone holds or awaits
// its mutex. Holding one key never blocks another.
class KeyedLocks {
  struct Entry {
    std::mutex mu;
    int users = 0;  // guarded by KeyedLocks::mu_
  };

 public:
  class Hold {
   public:
    Hold(KeyedLocks& t, std::string key) : t_(t), key_(std::move(key)) {
      {
        std::lock_guard l(t_.mu_);
        auto& e = t_.locks_[key_];
        if (!e) e = std::make_shared<Entry>();
        e->users++;
        e_ = e;
      }
      e_->mu.lock();
    }
    ~Hold() {
      e_->mu.unlock();
      std::lock_guard l(t_.mu_);
      if (--e_->users == 0) t_.locks_.erase(key_);
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    KeyedLocks& t_;
    std::string key_;
    std::shared_ptr<Entry> e_;
  };

  // Keys held or awaited now.
  size_t size() {
    std::lock_guard l(mu_);
    return locks_.size();
  }

 private:
  std::mutex mu_;  // guards locks_
  std::map<std::string, std::shared_ptr<Entry>> locks_;
};

}  // namespace th
