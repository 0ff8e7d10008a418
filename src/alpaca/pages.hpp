// The browser pages: /setup for the server as a whole and each telescope's
// own setup page. Every text that reaches a page goes through EscapeMarkup,
// whoever supplied it (the driver, the profile or the request itself).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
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
  // Of a server of one telescope, and of each telescope that has none of
  // its own.
  std::string device_name = "Torvik Mount";
  std::string unique_id;
};

// One of the server's telescopes, as the server page lists it.
struct MountListing {
  std::size_t number = 0;
  std::string name;
  std::string unique_id;
  bool log_page = false;  // whether it has a log page to link to
};

// The one escape for every text a page shows.
using automation::EscapeMarkup;

std::string ServerPage(const ServerIdentity& identity, std::uint16_t http_port,
                       std::uint16_t discovery_port, std::span<const MountListing> mounts);
// Of a server of the one telescope the identity names.
std::string ServerPage(const ServerIdentity& identity, std::uint16_t http_port,
                       std::uint16_t discovery_port);
std::string DevicePage(const ServerIdentity& identity, const DeviceSummary& device);
std::string ErrorPage(unsigned status, std::string_view title, std::string_view text);

}  // namespace torvik::alpaca
