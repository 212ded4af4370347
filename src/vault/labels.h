#pragma once
#include <string_view>

// Additional authenticated data of every sealed blob of a vault. These bytes are part of the
// stored format: vaults made by any earlier build open only with exactly these texts, so they
// never change. Each kind of blob has its own, so one never opens as another.
namespace th {

inline constexpr std::string_view masterLabel = "th-vault-mkey1";        // wrap, rwrap
inline constexpr std::string_view indexLabel = "th-vault-idx1";          // index.thv
inline constexpr std::string_view decoyLabel = "th-vault-dcy1";          // dwrap
inline constexpr std::string_view decoyHintLabel = "th-vault-dcyhint1";  // decoy.thv
inline constexpr std::string_view fileKeyLabel = "THFK";                 // + id + size: a file key

static_assert(masterLabel.size() == 14 && indexLabel.size() == 13 && decoyLabel.size() == 13 &&
              decoyHintLabel.size() == 17 && fileKeyLabel.size() == 4);

}  // namespace th
