#pragma once
#include <string>
#include <string_view>

// Clients without a network role: the log line of a refusal and the page they are shown
// (made in remote/netinfo.cc).
namespace th {

// Logs "擋下連線：<address>（<reason>，<path>）", at most once per 10 minutes per address; the
// memory of logged addresses is bounded, and a new address finding it full is not logged.
void noteDenied(const std::string& address, const std::string& path);
// The refused-connection page, a complete HTML document that shows the address.
std::string deniedPage(const std::string& address);
// Forgets which addresses were logged (tests only).
void deniedResetForTest();

}  // namespace th
