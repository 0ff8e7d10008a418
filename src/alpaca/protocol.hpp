// The rules of an Alpaca request, apart from any socket: which paths name
// which of the server's telescopes, how parameters are found (query names in any casing, form
// names only as documented), and which values are refused. What comes out
// is either a call for the apartment or the plain-text refusal the client
// gets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "alpaca/routes.hpp"
#include "automation/variant.hpp"

namespace torvik::alpaca {

inline constexpr std::string_view kDeviceApiPrefix = "/api/";

struct FormField {
  std::string name;
  std::string value;
};

// A client's text as it may go into a refusal and the log line of it:
// control characters and bytes that are not UTF-8 as \xNN, so that no
// client writes escape sequences to the terminal of whoever reads the log
// or sends text that is not what its charset says.
std::string Printable(std::string_view text);
// The same in quotes, a long one cut so that a refusal stays short.
std::string Quoted(std::string_view text);

// application/x-www-form-urlencoded, which query strings use too: "+" is a
// blank and %XX a byte. Nothing when an escape is broken.
std::optional<std::vector<FormField>> DecodeForm(std::string_view text);

enum class NameRule { AnyCase, ExactCase };

// The first field of that name under the rule; nullptr when there is none.
const std::string* FindField(const std::vector<FormField>& fields, std::string_view name,
                             NameRule rule);

struct ClientIds {
  std::uint32_t client_id = 0;
  std::uint32_t transaction_id = 0;  // 0: none given, echoed as 0
};

struct Refusal {
  unsigned status = 400;
  std::string message;
  std::string allow;  // for 405
};

// ClientID and ClientTransactionID, each optional; present but not a
// 32-bit unsigned number is a refusal.
std::variant<ClientIds, Refusal> ReadClientIds(const std::vector<FormField>& fields, NameRule rule);

struct DeviceCall {
  std::size_t device_number = 0;
  const Route* route = nullptr;
  std::vector<automation::Variant> args;  // the forwarded ones, converted
  ClientIds ids;
  // A value outside its parameter's range: the call answers the
  // invalid-value error with this message, and the driver is not called.
  std::optional<std::string> invalid_value;
};

// A device number as a path element: decimal digits, no sign, and no
// leading zero but in "0" itself, so that each device has one path (a
// client must not reach telescope 1 as "01" and be told of it as "1").
std::optional<std::size_t> ReadDeviceNumber(std::string_view element);
// The numbers a server of that many telescopes has, for the refusals:
// "telescope 0 only", "telescopes 0 and 1", "telescopes 0 to 2".
std::string DeviceNumbersText(std::size_t device_count);

struct DevicePath {
  std::size_t device_number = 0;
  std::string_view member;  // not looked up
};

// A device API path, /api/v1/telescope/{device number}/{member}, of a
// server of `device_count` telescopes; the path has no query.
std::variant<DevicePath, Refusal> ParseDevicePath(std::string_view path,
                                                  std::size_t device_count = 1);

// The client's IDs of a device API request, from the query of a GET (any
// casing) or the form of any other method (as documented). `method` is the
// HTTP method as sent; `target` the request target with its query; `body`
// the form.
std::variant<ClientIds, Refusal> ReadDeviceClientIds(std::string_view method,
                                                     std::string_view target,
                                                     std::string_view body);

// A request whose target starts with /api/, against the routes of the
// telescope it names (the caller looked that up with ParseDevicePath).
std::variant<DeviceCall, Refusal> ParseDeviceRequest(const RouteTable& routes,
                                                     std::string_view method,
                                                     std::string_view target, std::string_view body,
                                                     std::size_t device_count = 1);

}  // namespace torvik::alpaca
