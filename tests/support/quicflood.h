#pragma once
#include <chrono>
#include <cstdint>
#include <string>

// Pieces of a handshake flood, for the tests and benchmarks of a listening QUIC endpoint.
namespace th::test {

// The first datagram of a fresh client handshake towards 127.0.0.1:`port`: a real Initial
// with the start of a TLS ClientHello, as any QUIC client sends it, made with the QUIC
// library's client side. Each call has its own connection IDs.
std::string clientInitial(uint16_t port);

// A UDP socket bound to the IPv4 address `ip` (host order, any port), or -1.
int udpSocketAt(uint32_t ip);

// A number field of this process's /proc/self/status ("VmRSS:" in KiB, "Threads:"); 0 when
// missing.
long selfStatus(const char* key);

// The times the threads of this process went to sleep and woke again so far, the calling
// thread left out (voluntary_ctxt_switches of each /proc/self/task/<tid>/status; preemption
// under load is not counted, nor are threads that ended).
uint64_t selfWakeups();

// selfWakeups per second of real time over up to `windows` windows of `window` each: the rate of
// the first window that stays at `limit` or below, else of the last (the first windows may
// still hold what the test did before).
double restingWakeupRate(double limit, int windows = 3, std::chrono::milliseconds window = std::chrono::seconds(3));

}  // namespace th::test
