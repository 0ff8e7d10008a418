/*
 * Cuts one value out of a reply using 1-based positions, where 0 means not found; the flag test
 * builds on that lookup.
 */
#include "link/reply.hpp"

#include "automation/runtime.hpp"

namespace torvik::link {
using automation::InStr;
using automation::Mid;

std::string GetField(std::string_view text, std::string_view key) {
  if (text.empty()) return {};
  const int length = static_cast<int>(text.size());
  const int open = InStr(1, text, "<!--");
  const int start = open > 0 ? open + 4 : 1;
  const int close = InStr(1, text, "-->");
  const int end = close > 0 ? close : length + 1;
  if (key.empty()) return Mid(text, start, end - start);

  const int p = InStr(start, text, key);
  if (p == 0) return {};
  // The character after the key is taken to be the "=" without a look.
  const int v = p + static_cast<int>(key.size()) + 1;
  const int amp = InStr(v, text, "&");
  // In "<!--A=12&B=3-->" key B gives v = 12; no "&" follows, so stop is end, 13, and the value is
  // "3".
  const int stop = amp > 0 ? amp : end;
  return Mid(text, v, stop - v);
}

bool GetFlag(std::string_view text, std::string_view key) {
  // An absent key yields "", hence false.
  return GetField(text, key) == "1";
}

}  // namespace torvik::link
