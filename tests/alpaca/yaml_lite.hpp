// Just enough YAML to read the Alpaca API definition: block maps, block
// lists (with maps as items), plain and quoted scalars. Folded and literal
// texts, and plain texts that run over several lines, are read as empty:
// the tests only need the structure and the one-line values.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace torvik::alpaca::testing {

struct YamlNode {
  std::string scalar;
  std::vector<std::pair<std::string, YamlNode>> map;
  std::vector<YamlNode> list;

  const YamlNode* Find(std::string_view key) const;
  // "" when there is no such key or it is not a scalar.
  std::string Text(std::string_view key) const;
};

YamlNode ParseYaml(std::string_view text);
YamlNode ReadYamlFile(const std::string& path);

// A local JSON reference, "#/components/schemas/Declination".
const YamlNode* Resolve(const YamlNode& root, std::string_view reference);

}  // namespace torvik::alpaca::testing
