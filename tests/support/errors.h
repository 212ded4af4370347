#pragma once
#include <string>

#include "server/errors.h"

namespace th::test {

// The text of the exception of type E that `f` throws; "(no error)" when it returns.
template <class E, class F>
std::string errorOf(F f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "(no error)";
}

// The code of the API error `f` throws; "" when it returns.
template <class F>
std::string apiCode(F f) {
  try {
    f();
  } catch (const apiErr& e) {
    return e.code;
  }
  return "";
}

}  // namespace th::test
