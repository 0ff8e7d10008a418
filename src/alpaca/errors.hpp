// The numbers an Alpaca client gets for the driver's errors. Standard
// clients turn the reserved numbers into typed exceptions, so a driver
// condition that has a reserved counterpart travels under it, whatever
// number the driver uses inside; everything else gets a number of its own
// in the driver-specific range. The description always goes out unchanged.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace torvik::alpaca {

// Reserved by Alpaca.
inline constexpr std::int32_t kNotImplemented = 0x400;
inline constexpr std::int32_t kInvalidValue = 0x401;
inline constexpr std::int32_t kValueNotSet = 0x402;
inline constexpr std::int32_t kNotConnected = 0x407;
inline constexpr std::int32_t kInvalidOperation = 0x40B;
inline constexpr std::int32_t kActionNotImplemented = 0x40C;

// Ours, in 0x500 to 0xFFF.
inline constexpr std::int32_t kAstronomySupportMissing = 0x500;
inline constexpr std::int32_t kFirmwareTooOld = 0x501;
// A motion command the controller did not carry out.
inline constexpr std::int32_t kControllerRefused = 0x502;
// The server (and the driver in it) is shutting down: a wait given up,
// motion refused, a call not started.
inline constexpr std::int32_t kServerStopping = 0x503;
inline constexpr std::string_view kServerStoppingMessage =
    "The server is stopping; the call was not carried out.";
inline constexpr std::int32_t kInvalidProcedureCall = 0x505;
inline constexpr std::int32_t kOverflow = 0x506;
inline constexpr std::int32_t kTypeMismatch = 0x50D;
inline constexpr std::int32_t kOtherDriverError = 0x5FF;

struct ErrorMapping {
  std::uint32_t hresult;  // as the driver raises it, written unsigned
  std::int32_t alpaca;
  std::string_view meaning;
};

// Every number the translation knows, in the order the user's guide lists
// them; an HRESULT not in here is kOtherDriverError.
std::span<const ErrorMapping> ErrorTable();

std::int32_t AlpacaErrorNumber(std::int32_t hresult);

}  // namespace torvik::alpaca
