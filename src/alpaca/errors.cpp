/*
 * Translates the driver's HRESULTs into Alpaca error numbers through one constant table, which
 * ErrorTable also exposes whole. Lookup is a linear search for an exact match, with a catch-all
 * number for the rest.
 */
#include "alpaca/errors.hpp"

#include <algorithm>
#include <array>

namespace torvik::alpaca {
namespace {

// The pairs have to be listed, not computed: 0x80040403 becomes 0x402 and 0x80040404 becomes
// 0x407. Several HRESULTs share kInvalidValue, so an Alpaca number does not lead back to one
// HRESULT.
constexpr std::array kTable{
    ErrorMapping{0x80040400u, kNotImplemented, "not implemented in this driver"},
    ErrorMapping{0x80040401u, kInvalidValue, "invalid value"},
    ErrorMapping{0x80040403u, kValueNotSet, "value not set (a target read before it was set)"},
    ErrorMapping{0x80040404u, kNotConnected, "not connected"},
    ErrorMapping{0x8004040Bu, kInvalidOperation,
                 "invalid operation (motion refused while another owner moves the mount)"},
    // A value the client sent that the driver's parameter cannot hold is,
    // for the client, an invalid value like any other.
    ErrorMapping{0x80020005u, kInvalidValue, "argument of the wrong type"},
    ErrorMapping{0x8002000Au, kInvalidValue, "argument out of the parameter's range"},
    ErrorMapping{0x80040410u, kAstronomySupportMissing, "astronomy support could not be loaded"},
    ErrorMapping{0x80040450u, kFirmwareTooOld, "hand controller firmware too old"},
    ErrorMapping{0x80040460u, kControllerRefused,
                 "the hand controller did not carry out a motion command"},
    ErrorMapping{0x80040461u, kServerStopping, "the server is stopping"},
    ErrorMapping{0x800A0005u, kInvalidProcedureCall, "invalid procedure call or argument"},
    ErrorMapping{0x800A0006u, kOverflow, "overflow"},
    ErrorMapping{0x800A000Du, kTypeMismatch,
                 "type mismatch (a controller reply that does not read)"},
};

}  // namespace

std::span<const ErrorMapping> ErrorTable() {
  // The view stays valid for the whole run, as the table is static.
  return kTable;
}

std::int32_t AlpacaErrorNumber(std::int32_t hresult) {
  // HRESULTs arrive signed but the table is unsigned: -2147220479 becomes 0x80040401 and gives
  // 0x401. Zero has no entry and would give 0x5FF, so pass failures only.
  const auto bits = static_cast<std::uint32_t>(hresult);
  const auto it = std::find_if(kTable.begin(), kTable.end(),
                               [bits](const ErrorMapping& m) { return m.hresult == bits; });
  return it == kTable.end() ? kOtherDriverError : it->alpaca;
}

}  // namespace torvik::alpaca
