/*
 * Builds the download descriptions of the vision models and of the server archive for a platform.
 * File names and sizes are fixed in the code, while base addresses, model revisions and SHA-256
 * sums come from the embedded JSON, parsed once on first use. Anything absent there turns into
 * empty text rather than an error.
 */
#include <nlohmann/json.hpp>

#include "vlm/install.h"

namespace th::embedded {
std::string_view vlmCatalogJson();
}

namespace th::vlm {
namespace {

// What the program's own catalogue file fills in: the two base addresses, the revision of each
// model repository and the SHA-256 of each file.
struct Catalogue {
  std::string modelBase, serverBase;
  nlohmann::json models, server;
};

const Catalogue& catalogue() {
  static const Catalogue c = [] {
    Catalogue c;
    auto j = nlohmann::json::parse(embedded::vlmCatalogJson(), nullptr, false);
    // Parsing is told not to throw; bad JSON gives a non-object, and the empty catalogue leaves
    // models and server null, which is why their users test is_object first.
    if (!j.is_object()) return c;
    c.modelBase = j.value("modelBase", "");
    c.serverBase = j.value("serverBase", "");
    c.models = j.value("models", nlohmann::json::object());
    c.server = j.value("server", nlohmann::json::object());
    return c;
  }();
  return c;
}

std::string text(const nlohmann::json& o, const std::string& key) {
  if (!o.is_object()) return "";
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : "";
}

Model entry(const std::string& id, const std::string& size, const std::string& file, int64_t fileSize,
            const std::string& proj, int64_t projSize) {
  const Catalogue& c = catalogue();
  // The const operator[] must not be used on a missing key, hence contains; a missing model gets
  // an empty revision and empty sums.
  const nlohmann::json& m = c.models.is_object() && c.models.contains(id) ? c.models[id] : nlohmann::json();
  std::string base = c.modelBase;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string dir = base + "/Qwen/Qwen3-VL-" + size + "-Instruct-GGUF/resolve/" + text(m, "revision") + "/";
  Model out;
  out.ID = id;
  out.Label = "Qwen3-VL-" + size;
  out.Tag = "qwen3-vl-" + id;
  out.Weights = {file, dir + file, text(m, "model"), fileSize, ""};
  out.MMProj = {proj, dir + proj, text(m, "mmproj"), projSize, ""};
  return out;
}

}  // namespace

std::vector<Model> Models() {
  return {
      entry("2b", "2B", "Qwen3VL-2B-Instruct-Q4_K_M.gguf", 1107409952, "mmproj-Qwen3VL-2B-Instruct-Q8_0.gguf",
            445053216),
      entry("4b", "4B", "Qwen3VL-4B-Instruct-Q4_K_M.gguf", 2497281664, "mmproj-Qwen3VL-4B-Instruct-Q8_0.gguf",
            453974304),
      entry("8b", "8B", "Qwen3VL-8B-Instruct-Q4_K_M.gguf", 5027784800, "mmproj-Qwen3VL-8B-Instruct-Q8_0.gguf",
            752289728),
  };
}

// A null out only asks whether the platform is served; when the answer is false, out is left
// untouched.
bool ServerFile(const std::string& os, const std::string& arch, File* out) {
  // Also spelled out in both archive names below, so the three must change together.
  static constexpr const char* kRelease = "b12224";
  std::string name;
  int64_t size = 0;
  if (os == "linux" && arch == "amd64") {
    name = "llama-b12224-bin-ubuntu-x64.tar.gz";
    size = 23109432;
  } else if (os == "linux" && arch == "arm64") {
    name = "llama-b12224-bin-ubuntu-arm64.tar.gz";
    size = 18759680;
  } else {
    return false;
  }
  const Catalogue& c = catalogue();
  std::string base = c.serverBase;
  if (!base.empty() && base.back() != '/') base += '/';
  if (out) *out = {name, base + kRelease + "/" + name, text(c.server, os + "/" + arch), size, "tgz"};
  return true;
}

// Capitals are refused, and so is the empty text that a file missing from the catalogue gets.
bool validSHA(const std::string& sha) {
  if (sha.size() != 64) return false;
  for (char ch : sha)
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
  return true;
}

}  // namespace th::vlm
