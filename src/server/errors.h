#pragma once
#include <exception>
#include <stdexcept>
#include <string>

namespace th {

// An API error: a short camelCase code, an optional parameter and a status (0 = by code).
// Its text is "E:<code>:<param>"; clients act on the code.
struct apiErr : std::runtime_error {
  std::string code, param;
  int status = 0;
  apiErr(std::string c, std::string p = "", int st = 0)
      : std::runtime_error("E:" + c + ":" + p), code(std::move(c)), param(std::move(p)), status(st) {}
};

// E("noShare"), E("userExists", name): the error a handler throws.
inline apiErr E(std::string code, std::string param = "") { return apiErr(std::move(code), std::move(param)); }
inline apiErr E(std::string code, std::string param, int status) {
  return apiErr(std::move(code), std::move(param), status);
}

// The HTTP status for an error: its own status, else by code; 500 when it is no apiErr.
int errStatus(const std::exception& e);
int errCodeStatus(const std::string& code);
// Finds an apiErr in e or in the exceptions nested inside it.
const apiErr* findApiErr(const std::exception& e);

}  // namespace th
