#include "cli/exit_status.hpp"

#include <cstdio>
#include <iostream>
#include <string>

#include "diag/error_constants.hpp"

namespace torvik::cli {
namespace {

// What an Alpaca server answers for the same failures (its error numbers).
constexpr std::int32_t kAlpacaNotImplemented = 0x400;
constexpr std::int32_t kAlpacaInvalidValue = 0x401;
constexpr std::int32_t kAlpacaNotConnected = 0x407;
constexpr std::int32_t kAlpacaActionNotImplemented = 0x40C;

std::string Hex(std::int32_t number) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", static_cast<unsigned>(number));
  return text;
}

}  // namespace

int ExitStatusFor(std::int32_t number) {
  switch (number) {
    case diag::ErrNotConnected:
    case kAlpacaNotConnected:
      return kExitNotConnected;
    case diag::ErrInvalidValue:
    case kAlpacaInvalidValue:
    // A value of the wrong type or range for the parameter, which the
    // server also answers as an invalid value.
    case automation::kDispTypeMismatch:
    case automation::kDispOverflow:
      return kExitInvalidValue;
    case diag::ErrNotImplemented:
    case kAlpacaNotImplemented:
    case kAlpacaActionNotImplemented:
      return kExitNotImplemented;
    default:
      return kExitFailure;
  }
}

int ReportError(const automation::ComError& error) {
  std::cout << std::flush;
  std::cerr << "torvik: error " << Hex(error.hresult()) << " (" << error.hresult() << ") from "
            << (error.source().empty() ? std::string("the driver") : error.source()) << ": "
            << error.description() << '\n';
  return ExitStatusFor(error.hresult());
}

int ReportFailure(std::string_view text, int status) {
  std::cout << std::flush;
  std::cerr << "torvik: " << text << '\n';
  return status;
}

}  // namespace torvik::cli
