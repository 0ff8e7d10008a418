// Reading the controller's replies: an HTML page whose comment "<!--" ...
// "-->" carries key "=" value pairs joined by "&". The lookup is plain text
// search, as the controller's firmware writes nothing that needs more, and
// its quirks are kept because callers rely on them: a key is found anywhere
// after the comment opens (inside another key too), and a value runs to the
// next "&" even beyond "-->".
#pragma once

#include <string>
#include <string_view>

namespace torvik::link {

// The value of key, "" when the key is absent, the whole comment content
// for an empty key. Throws runtime error 5 where the value would have a
// negative length.
std::string GetField(std::string_view text, std::string_view key);
// True when the value is exactly "1".
bool GetFlag(std::string_view text, std::string_view key);

}  // namespace torvik::link
