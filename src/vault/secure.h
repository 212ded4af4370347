#pragma once
#include <cstddef>
#include <string>

// Key material of the vault lives in OpenSSL's secure heap: a small arena locked in memory and
// left out of core dumps, zeroed when an allocation is released. When the arena is full or the
// host refused it, allocations fall back to ordinary memory, which is still zeroed on release.
namespace th {

// Sets up the secure heap once (a call after the first does nothing). Logs one line when the
// host refuses locked memory.
void vSecureInit();

template <class T>
struct SecureAlloc {
  using value_type = T;
  SecureAlloc() = default;
  template <class U>
  SecureAlloc(const SecureAlloc<U>&) {}
  T* allocate(std::size_t n);
  void deallocate(T* p, std::size_t n);
  template <class U>
  bool operator==(const SecureAlloc<U>&) const { return true; }
};
void* secAlloc(std::size_t bytes);
void secFree(void* p, std::size_t bytes);
template <class T>
T* SecureAlloc<T>::allocate(std::size_t n) { return static_cast<T*>(secAlloc(n * sizeof(T))); }
template <class T>
void SecureAlloc<T>::deallocate(T* p, std::size_t n) { secFree(p, n * sizeof(T)); }

// A byte string in the secure heap. Keys are 32 bytes, past the short-string buffer, so the
// bytes never sit inside the object itself.
using SecStr = std::basic_string<char, std::char_traits<char>, SecureAlloc<char>>;

// Overwrites the bytes in place (the size stays).
void secZero(SecStr& s);
inline SecStr secCopy(std::string_view v) { return SecStr(v.data(), v.size()); }
inline std::string_view secView(const SecStr& s) { return {s.data(), s.size()}; }

}  // namespace th
