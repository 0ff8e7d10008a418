// Right ascension and declination as people type them: decimal ("5.575",
// "-5.39") or sexagesimal ("05:34:30", "5h34m30s", "+22:00:48",
// "22d00m48s", "22°00'48\""), for the command line and the panel alike.
#pragma once

#include <optional>
#include <string_view>

namespace torvik::platform {

// Hours or degrees as written, sign included; nothing when the text is not
// an angle (minutes or seconds of 60 or more, stray characters).
std::optional<double> ParseSexagesimal(std::string_view text);

}  // namespace torvik::platform
