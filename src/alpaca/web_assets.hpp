// The pages' files: a fixed list of names and types, read once from the web
// root, so that no request ever names a path on disk.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace torvik::alpaca {

class WebAssets {
 public:
  struct File {
    std::string content_type;
    std::string body;
  };
  using Listing = std::initializer_list<std::pair<std::string_view, std::string_view>>;

  WebAssets() = default;
  // The files of `listing` (name, content type) found under `web_root`;
  // those missing are left out. An empty root reads none.
  WebAssets(const std::filesystem::path& web_root, Listing listing);

  // nullptr for a name that is not one of them.
  const File* Find(std::string_view name) const;

 private:
  std::map<std::string, File, std::less<>> files_;
};

}  // namespace torvik::alpaca
