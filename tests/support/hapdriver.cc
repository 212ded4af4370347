/*
 * Runs a node script as a child process and talks to it in JSON lines through LineProc. send()
 * writes one request and takes the next line as its reply, comparing no id, so a request has to be
 * answered before the next one goes out. call() builds on send() and turns a reply holding "error"
 * into an exception.
 */
#include "support/hapdriver.h"

#include <unistd.h>

#include <stdexcept>

#include "base/fs.h"
#include "support/jspeer.h"

namespace th::test {
namespace {

std::string script() { return sourceDir() + "/tests/smarthome/js/hap_driver.js"; }

}  // namespace

std::string HapDriver::missing() {
  if (::access(nodePath().c_str(), X_OK) != 0) return "node is not installed (scripts/deps.sh installs it)";
  if (!pathExists(sourceDir() + "/node_modules/hap-controller/package.json"))
    return "hap-controller is missing from " + sourceDir() + "/node_modules (scripts/deps.sh installs it)";
  if (!pathExists(script())) return "the driver " + script() + " is missing";
  return "";
}

HapDriver::HapDriver(std::vector<std::string> prefix, int readyMs) {
  // The node command goes after the prefix, since a wrapper takes the command to run as its last
  // arguments: {"nsenter", "--net=X"} ends up as nsenter --net=X <node> <script>.
  prefix.push_back(nodePath());
  prefix.push_back(script());
  proc_ = std::make_unique<LineProc>(prefix, readyMs);
}

Json HapDriver::send(Json request, int timeoutMs) {
  proc_->send(request);
  Json reply = proc_->next(timeoutMs);
  if (reply.is_null())
    throw std::runtime_error("hap driver: no reply to " + dumpJson(request) + "; stderr: " + proc_->errors());
  return reply;
}

Json HapDriver::call(Json request, int timeoutMs) {
  Json reply = send(request, timeoutMs);
  if (reply.contains("error"))
    throw std::runtime_error("hap driver: " + std::string(request.value("op", "")) + ": " + dumpJson(reply));
  return reply;
}

}  // namespace th::test
