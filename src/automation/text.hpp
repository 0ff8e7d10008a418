// The ASCII text helpers every part shares: case folding and comparison
// that ignore the process locale (member names, paths, header values and
// protocol words are ASCII by definition), and the token rule of HTTP.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace torvik::automation {

constexpr char ToLowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

inline std::string ToLowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ToLowerAscii(c);
  return out;
}

// A character of an HTTP token (a method name, a header name).
constexpr bool IsTokenChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

constexpr bool IsToken(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return IsTokenChar(c); });
}

// Text for HTML and XML, in an element or a quoted attribute: the five
// characters that could end either are written as references.
inline std::string EscapeMarkup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

namespace text_words {

// Names are compared (and hashed, by the dispatch table) on every call by
// name, so the comparison works eight bytes at a time, with the ASCII
// letters of a word lower-cased at once.
constexpr std::uint64_t kOnes = 0x0101'0101'0101'0101u;
constexpr std::uint64_t kHighBits = 0x8080'8080'8080'8080u;

constexpr std::uint64_t FoldCase(std::uint64_t word) {
  const std::uint64_t low = word & ~kHighBits;
  // Per byte, bit 7 of these says "at least 'A'" and "past 'Z'"; the sums
  // stay below 256, so nothing carries into the next byte.
  const std::uint64_t from_a = low + kOnes * (0x80 - 'A');
  const std::uint64_t past_z = low + kOnes * (0x80 - 'Z' - 1);
  const std::uint64_t upper = (from_a ^ past_z) & ~word & kHighBits;
  return word | (upper >> 2);
}
static_assert(FoldCase(0x405A'415B'7A61'2D5Fu) == 0x407A'615B'7A61'2D5Fu);

// The eight bytes of `text` from `offset` on, zero-filled past its end. A
// short tail is not copied through memory: a narrow store read back as a
// wide load stalls, and that stall was most of the cost of a lookup.
inline std::uint64_t WordAt(std::string_view text, std::size_t offset) {
  const std::size_t count = std::min<std::size_t>(8, text.size() - offset);
  std::uint64_t word = 0;
  if (count == 8) {
    std::memcpy(&word, text.data() + offset, 8);
    return word;
  }
  if constexpr (std::endian::native == std::endian::little) {
    if (text.size() >= 8) {
      std::memcpy(&word, text.data() + text.size() - 8, 8);
      return word >> (8 * (8 - count));
    }
  }
  for (std::size_t k = 0; k < count; ++k) {
    word |= std::uint64_t{static_cast<unsigned char>(text[offset + k])} << (8 * k);
  }
  return word;
}

}  // namespace text_words

inline bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); i += 8) {
    if (text_words::FoldCase(text_words::WordAt(a, i)) !=
        text_words::FoldCase(text_words::WordAt(b, i))) {
      return false;
    }
  }
  return true;
}

}  // namespace torvik::automation
