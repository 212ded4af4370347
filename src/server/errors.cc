/*
 * Maps a caught exception to an HTTP status. An apiErr is looked for in the exception itself and
 * then in those nested inside it; its own status wins, and only a zero status is derived from its
 * code.
 */
#include "server/errors.h"

namespace th {

const apiErr* findApiErr(const std::exception& e) {
  if (auto* a = dynamic_cast<const apiErr*>(&e)) return a;
  if (auto* n = dynamic_cast<const std::nested_exception*>(&e)) {
    try {
      n->rethrow_nested();
    } catch (const apiErr& a) {
      // The nested exception object lives in the exception_ptr held by `n`.
      return dynamic_cast<const apiErr*>(&a);
    } catch (const std::exception& inner) {
      // Recursion reaches an apiErr that was wrapped more than once.
      return findApiErr(inner);
    } catch (...) {
    }
  }
  return nullptr;
}

int errCodeStatus(const std::string& c) {
  if (c == "busy" || c == "tooMany") return 429;
  if (c == "notPaired" || c == "wrongNet") return 401;
  if (c == "lanOff" || c == "noShare" || c == "outside" || c == "adminOnly" || c == "notTarnlume" ||
      c == "noUploadPerm")
    return 403;
  // Codes not listed above, badAction for instance, fall through to 400.
  return 400;
}

int errStatus(const std::exception& e) {
  const apiErr* a = findApiErr(e);
  if (!a) return 500;
  if (a->status) return a->status;
  return errCodeStatus(a->code);
}

}  // namespace th
