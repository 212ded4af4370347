#pragma once
#include <cstdint>
#include <string>
#include <string_view>

// The standard security handler of PDF files, opened with the empty user password only:
// RC4 with 40- to 128-bit keys and AES-128 (revisions 2 to 4), AES-256 (revisions 5 and 6).
// Only streams are decrypted; documents are never written.
namespace th {

// The handler state of one encrypted document.
struct pdfCrypt {
  std::string key;   // the file key: 5 to 16 bytes up to revision 4, 32 bytes for 5 and 6
  bool aes = false;  // streams use AES-CBC instead of RC4
  bool v5 = false;   // the file key is used for every stream as it is
  bool none = false; // streams are stored in the clear

  // The clear text of one stream of object `number`, generation `gen`; nothing when AES data
  // has the wrong length or the key does not suit AES.
  std::string stream(int64_t number, int64_t gen, std::string_view data) const;
};

// The 32-byte padding that stands for the empty password.
std::string_view pdfPadding();
// RC4 over `data` with `key` (1 to 256 bytes; an empty key gives the data unchanged).
std::string rc4(std::string_view key, std::string_view data);
// The password hash of revisions 5 (one SHA-256) and 6 (the iterated hash); 32 bytes.
std::string pdfHash6(int64_t revision, std::string_view password, std::string_view salt, std::string_view extra);

}  // namespace th
