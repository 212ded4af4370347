#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/http/http.h"
#include "vault/keys.h"

// The loopback feed "/vaultin/<ref><ext>": decrypted vault content for this machine's own
// media tools, named by short-lived references.
namespace th {

// The lower-cased extension of the last element of a name, dot included; "" when none.
std::string vExtOf(std::string_view name);

// What a reference names. Thumbnail references live 120 s, streaming ones 30 minutes from
// their last use; both kinds share one table.
struct vInRef {
  std::shared_ptr<vSess> s;
  std::string id;
  int64_t exp = 0;  // Unix nanoseconds
};
// The input-reference lock and the table it guards. Taken after the key-reference lock
// where both are needed, never with the reverse order.
std::mutex& vInRefMu();
std::map<std::string, vInRef>& vInRefs();

// A thumbnail reference: its feed URL lives 120 s at most and ends when this is released or
// destroyed.
class vFeedRef {
 public:
  ~vFeedRef();
  void release();
  std::string url;

 private:
  friend std::unique_ptr<vFeedRef> vaultInputURL(const std::shared_ptr<vSess>&, const std::string&,
                                                 const std::string&);
  vFeedRef() = default;
  std::string ref_;
};
// A new reference to the entry `id` of the session: "http://127.0.0.1:<port>/vaultin/" +
// reference + the extension of `name`. References past their time are swept first.
std::unique_ptr<vFeedRef> vaultInputURL(const std::shared_ptr<vSess>& s, const std::string& id,
                                        const std::string& name);
// Live and expired references in the table (tests).
size_t vFeedRefCount();

// "http://127.0.0.1:<port>/vaultin/": the feed as this machine's own tools reach it.
std::string vFeedBase();

}  // namespace th
