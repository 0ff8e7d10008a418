/*
 * Reads a small subset of YAML into a tree of YamlNode values and finds nodes in it. ParseYaml
 * cuts the text into lines with their indentation, and Parser descends over that list recursively:
 * Block chooses List or Map, Map hands what follows a key to Value, and Value calls Block again
 * for nested content. They share one cursor, at_, which only moves forward, so a method has to
 * consume the lines it handles before it returns. Find and Resolve return pointers into the tree,
 * which must therefore outlive them.
 */
#include "yaml_lite.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace torvik::alpaca::testing {
namespace {

// indent counts leading spaces. ParseYaml drops blank lines, so text is not empty, and SplitKey
// relies on that when it calls front().
struct Line {
  std::size_t indent;
  std::string text;
};

// Removes one matching pair of quotes and leaves escapes inside as written. The size check keeps a
// lone quote character from being taken for both ends.
std::string Unquote(std::string text) {
  if (text.size() >= 2 && (text.front() == '\'' || text.front() == '"') &&
      text.back() == text.front()) {
    return text.substr(1, text.size() - 2);
  }
  return text;
}

// "key: value" or "key:"; the key may be quoted. False for a scalar.
bool SplitKey(const std::string& text, std::string& key, std::string& rest) {
  std::size_t end = std::string::npos;
  if (text.front() == '\'' || text.front() == '"') {
    const std::size_t close = text.find(text.front(), 1);
    if (close == std::string::npos) return false;
    end = close + 1;
    if (end >= text.size() || text[end] != ':') return false;
  } else {
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == ':' && (i + 1 == text.size() || text[i + 1] == ' ')) {
        end = i;
        break;
      }
    }
    if (end == std::string::npos) return false;
  }
  key = Unquote(text.substr(0, end));
  rest = end + 1 < text.size() ? text.substr(end + 1) : std::string();
  const std::size_t first = rest.find_first_not_of(' ');
  rest = first == std::string::npos ? std::string() : rest.substr(first);
  return true;
}

class Parser {
 public:
  explicit Parser(std::vector<Line> lines) : lines_(std::move(lines)) {}

  YamlNode Document() { return Block(0); }

 private:
  bool IsItem(std::size_t i) const {
    const std::string& t = lines_[i].text;
    // ParseYaml has trimmed trailing blanks, so an item without content is exactly "-". A negative
    // number such as "-5" is not an item.
    return t == "-" || t.rfind("- ", 0) == 0;
  }

  // Lines deeper than `indent` belong to a text that this reader skips.
  void SkipDeeper(std::size_t indent) {
    while (at_ < lines_.size() && lines_[at_].indent > indent) ++at_;
  }

  // A list takes the indentation of its own first line, while a map is read at the given one. With
  // no lines left, Map returns an empty node.
  YamlNode Block(std::size_t indent) {
    if (at_ < lines_.size() && IsItem(at_)) return List(lines_[at_].indent);
    return Map(indent);
  }

  // at_ must already be past the line that holds the key or dash, because an empty rest makes the
  // next line the candidate for the nested block.
  YamlNode Value(const std::string& rest, std::size_t indent) {
    YamlNode node;
    if (rest.empty()) {
      // A nested block: deeper, or a list at the same indentation.
      if (at_ < lines_.size() &&
          (lines_[at_].indent > indent || (lines_[at_].indent == indent && IsItem(at_)))) {
        node = Block(lines_[at_].indent);
      }
      return node;
    }
    if (rest[0] != '>' && rest[0] != '|') node.scalar = Unquote(rest);
    // Passes over the body of a ">" or "|" text and the continuation of a plain one, which keeps
    // its first line only. Otherwise Map would stop at the deeper line.
    SkipDeeper(indent);
    return node;
  }

  YamlNode Map(std::size_t indent) {
    YamlNode node;
    while (at_ < lines_.size() && lines_[at_].indent == indent && !IsItem(at_)) {
      std::string key;
      std::string rest;
      const std::string text = lines_[at_].text;
      ++at_;
      if (!SplitKey(text, key, rest)) {
        node.scalar = Unquote(text);
        SkipDeeper(indent);
        continue;
      }
      node.map.emplace_back(key, Value(rest, indent));
    }
    return node;
  }

  YamlNode List(std::size_t indent) {
    YamlNode node;
    while (at_ < lines_.size() && lines_[at_].indent == indent && IsItem(at_)) {
      const std::string content = lines_[at_].text == "-" ? "" : lines_[at_].text.substr(2);
      if (content.empty()) {
        ++at_;
        node.list.push_back(Value("", indent));
        continue;
      }
      std::string key;
      std::string rest;
      if (SplitKey(content, key, rest)) {
        // "- key: value" opens a map whose keys stand where "key" stands.
        lines_[at_] = Line{indent + 2, content};
        // at_ has not moved, so Map reads the rewritten line as its first key. "- name: x" at
        // indentation 4 becomes "name: x" at 6, and following keys at 6 join the same map.
        node.list.push_back(Map(indent + 2));
      } else {
        ++at_;
        YamlNode item;
        item.scalar = Unquote(content);
        SkipDeeper(indent);
        node.list.push_back(item);
      }
    }
    return node;
  }

  std::vector<Line> lines_;
  std::size_t at_ = 0;
};

}  // namespace

// Searches in file order, so the first of two equal keys wins.
const YamlNode* YamlNode::Find(std::string_view key) const {
  for (const auto& [name, value] : map) {
    if (name == key) return &value;
  }
  return nullptr;
}

std::string YamlNode::Text(std::string_view key) const {
  const YamlNode* node = Find(key);
  return node == nullptr ? std::string() : node->scalar;
}

YamlNode ParseYaml(std::string_view text) {
  std::vector<Line> lines;
  std::istringstream in{std::string(text)};
  std::string raw;
  while (std::getline(in, raw)) {
    while (!raw.empty() && (raw.back() == '\r' || raw.back() == ' ')) raw.pop_back();
    const std::size_t first = raw.find_first_not_of(' ');
    if (first == std::string::npos || raw[first] == '#') continue;
    lines.push_back({first, raw.substr(first)});
  }
  return Parser(std::move(lines)).Document();
}

YamlNode ReadYamlFile(const std::string& path) {
  std::ifstream file(path);
  if (!file) throw std::runtime_error("cannot read " + path);
  std::ostringstream text;
  // Inserting an empty file sets the fail bit on text, but str() still yields "", which parses to
  // an empty node.
  text << file.rdbuf();
  return ParseYaml(text.str());
}

// Walks one map level per segment, comparing names as written. For
// "#/components/schemas/Declination" start is 2, then 13, then 21; the last segment has no slash
// after it and ends the loop. A missing name gives null.
const YamlNode* Resolve(const YamlNode& root, std::string_view reference) {
  if (!reference.starts_with("#/")) return nullptr;
  const YamlNode* node = &root;
  std::size_t start = 2;
  while (node != nullptr && start <= reference.size()) {
    const std::size_t slash = reference.find('/', start);
    node = node->Find(
        reference.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return node;
}

}  // namespace torvik::alpaca::testing
