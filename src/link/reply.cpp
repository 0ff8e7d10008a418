#include "link/reply.hpp"

#include "automation/com_error.hpp"

namespace torvik::link {
namespace {

// Positions count from 1 and 0 means "not found", as the lookup is defined.
int InStr(int start, std::string_view text, std::string_view what) {
  if (start < 1 || static_cast<std::size_t>(start) > text.size()) return 0;
  const std::size_t found = text.find(what, static_cast<std::size_t>(start - 1));
  return found == std::string_view::npos ? 0 : static_cast<int>(found) + 1;
}

std::string Mid(std::string_view text, int start, int length) {
  if (length < 0) throw automation::RuntimeError(5);
  if (static_cast<std::size_t>(start) > text.size()) return {};
  return std::string(
      text.substr(static_cast<std::size_t>(start - 1), static_cast<std::size_t>(length)));
}

}  // namespace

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
  const int stop = amp > 0 ? amp : end;
  return Mid(text, v, stop - v);
}

bool GetFlag(std::string_view text, std::string_view key) {
  return GetField(text, key) == "1";
}

}  // namespace torvik::link
