/*
 * Loads the listed files into memory on construction and afterwards answers lookups by exact name
 * from that map alone.
 */
#include "alpaca/web_assets.hpp"

#include <fstream>
#include <sstream>

namespace torvik::alpaca {

WebAssets::WebAssets(const std::filesystem::path& web_root, Listing listing) {
  if (web_root.empty()) return;
  for (const auto& [name, type] : listing) {
    // Binary mode keeps the bytes as they are on disk, without newline translation.
    std::ifstream file(web_root / std::string(name), std::ios::binary);
    if (!file) continue;
    std::ostringstream bytes;
    bytes << file.rdbuf();
    files_[std::string(name)] = File{std::string(type), bytes.str()};
  }
}

const WebAssets::File* WebAssets::Find(std::string_view name) const {
  const auto it = files_.find(name);
  return it == files_.end() ? nullptr : &it->second;
}

}  // namespace torvik::alpaca
