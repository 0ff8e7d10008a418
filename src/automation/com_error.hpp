// The error that crosses the automation boundary. A client written against
// late binding only ever sees an HRESULT, a source and a description, so every
// failure of this layer (and of the objects behind it) is one of these.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace torvik::automation {

// HRESULTs are written in hex as unsigned numbers but travel as signed 32-bit
// values; the conversion is modular, so the bit pattern is kept.
constexpr std::int32_t HResult(std::uint32_t bits) {
  return static_cast<std::int32_t>(bits);
}

inline constexpr std::int32_t kDispMemberNotFound = HResult(0x80020003u);
inline constexpr std::int32_t kDispTypeMismatch = HResult(0x80020005u);
inline constexpr std::int32_t kDispUnknownName = HResult(0x80020006u);
inline constexpr std::int32_t kDispOverflow = HResult(0x8002000Au);
inline constexpr std::int32_t kDispBadParamCount = HResult(0x8002000Eu);
inline constexpr std::int32_t kDispParamNotOptional = HResult(0x8002000Fu);

// Visual Basic reports its run-time error n as the HRESULT 0x800A0000 | n, and
// scripts compare Err.Number against n, so both must be recoverable.
constexpr std::int32_t RuntimeHResult(int number) {
  return HResult(0x800A0000u | (static_cast<std::uint32_t>(number) & 0xFFFFu));
}

inline constexpr std::int32_t kRtInvalidProcedureCall = RuntimeHResult(5);
inline constexpr std::int32_t kRtOverflow = RuntimeHResult(6);
inline constexpr std::int32_t kRtSubscriptOutOfRange = RuntimeHResult(9);
inline constexpr std::int32_t kRtTypeMismatch = RuntimeHResult(13);
inline constexpr std::int32_t kRtFileNotFound = RuntimeHResult(53);
inline constexpr std::int32_t kRtCantCreateObject = RuntimeHResult(429);
inline constexpr std::int32_t kRtKeyAlreadyAssociated = RuntimeHResult(457);

// What this layer puts in ComError::source() for errors it raises itself.
inline constexpr std::string_view kErrorSource = "Torvik";

class ComError : public std::exception {
 public:
  ComError(std::int32_t hresult, std::string source, std::string description,
           std::optional<std::string> help_file = std::nullopt,
           std::optional<std::int32_t> help_context = std::nullopt)
      : hresult_(hresult),
        source_(std::move(source)),
        description_(std::move(description)),
        help_file_(std::move(help_file)),
        help_context_(help_context) {}

  const char* what() const noexcept override { return description_.c_str(); }

  std::int32_t hresult() const noexcept { return hresult_; }
  const std::string& source() const noexcept { return source_; }
  const std::string& description() const noexcept { return description_; }
  const std::optional<std::string>& help_file() const noexcept { return help_file_; }
  std::optional<std::int32_t> help_context() const noexcept { return help_context_; }

 private:
  std::int32_t hresult_;
  std::string source_;
  std::string description_;
  std::optional<std::string> help_file_;
  std::optional<std::int32_t> help_context_;
};

// The text Visual Basic shows for its run-time error `number`; numbers it has
// no text of its own for get its generic one, as Err.Raise does.
constexpr std::string_view RuntimeErrorText(int number) {
  switch (number) {
    case 5:
      return "Invalid procedure call or argument";
    case 6:
      return "Overflow";
    case 9:
      return "Subscript out of range";
    case 13:
      return "Type mismatch";
    case 429:
      return "ActiveX component can't create object";
    case 457:
      return "This key is already associated with an element of this collection";
    default:
      return "Application-defined or object-defined error";
  }
}

// Visual Basic run-time error `number`, with its standard text unless the
// caller has a more telling one.
inline ComError RuntimeError(int number, std::string description = {}) {
  if (description.empty()) description = std::string(RuntimeErrorText(number));
  return ComError(RuntimeHResult(number), std::string(kErrorSource), std::move(description));
}

}  // namespace torvik::automation
