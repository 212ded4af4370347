#pragma once
#include <memory>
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

// The 16 bytes of a live HLS key reference, or nothing.
std::optional<std::string> vaultKeyFor(const std::string& ref);

}  // namespace th
