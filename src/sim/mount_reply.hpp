// What one command makes the controller say, and the page that carries it.
// The driver reads only the HTML comment, as key "=" value pairs joined by "&".
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace torvik::sim {

// The reasons a refusal gives, in the comment as ERROR=<reason>. They are
// chosen so that no reply key ("RA", "DEC", "GOTO", "STATE", "time", ...)
// occurs inside them: the driver finds keys anywhere in the comment.
inline constexpr std::string_view kUnknownCommand = "UNKNOWN";
inline constexpr std::string_view kBadArgument = "ARGUMENT";
inline constexpr std::string_view kWrongMode = "MODE";

struct MountReply {
  enum class Kind { Ok, Fields, Refused };
  using Field = std::pair<std::string, std::string>;

  Kind kind = Kind::Ok;
  std::vector<Field> fields;  // for Fields; for Refused the single ERROR field

  static MountReply Ok() { return {}; }
  static MountReply Fields(std::vector<Field> fields) { return {Kind::Fields, std::move(fields)}; }
  static MountReply Refused(std::string_view reason) {
    return {Kind::Refused, {{"ERROR", std::string(reason)}}};
  }

  bool refused() const { return kind == Kind::Refused; }
  // "OK" when there is nothing to report, else the joined fields.
  std::string Comment() const;
};

// <html><body><!--comment--></body></html>
std::string RenderPage(std::string_view comment);

// Every page ends with this, so that filler can go in front of it.
inline constexpr std::string_view kPageEnd = "</body></html>";

}  // namespace torvik::sim
