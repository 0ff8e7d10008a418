// The browser pages: /setup for the server as a whole and the telescope's
// own setup page. Every text that reaches a page goes through EscapeMarkup,
// whoever supplied it (the driver, the profile or the request itself).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "alpaca/device.hpp"
#include "automation/text.hpp"

namespace torvik::alpaca {

// What the management API and the pages tell about the server.
struct ServerIdentity {
  std::string server_name = "Torvik";
  std::string manufacturer = "The Torvik developers";
  std::string version;
  std::string location;
  std::string device_name = "Torvik Mount";
  std::string unique_id;
};

// The one escape for every text a page shows.
using automation::EscapeMarkup;

std::string ServerPage(const ServerIdentity& identity, std::uint16_t http_port,
                       std::uint16_t discovery_port);
std::string DevicePage(const ServerIdentity& identity, const DeviceSummary& device);
std::string ErrorPage(unsigned status, std::string_view title, std::string_view text);

}  // namespace torvik::alpaca
