#pragma once
#include <string>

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

}  // namespace th::test
