/*
 * Builds whole HTML documents as strings: the server's page, one telescope's page and the page for
 * an error status. Each builder starts with Head, which leaves the body and main elements open,
 * appends its tables and paragraphs, and ends with kFoot, which closes them. Texts are escaped at
 * the point where they are appended, so callers pass them plain. The functions share no state and
 * call no driver; what a page shows comes in through the arguments.
 */
#include "alpaca/pages.hpp"

namespace torvik::alpaca {
namespace {

// Escapes the title itself, so pass it plain: text escaped beforehand would show its entities.
// Whoever starts a page with this must end it with kFoot.
std::string Head(std::string_view title) {
  return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
         "<link rel=\"stylesheet\" href=\"/assets/torvik.css\">\n"
         "<link rel=\"icon\" href=\"/assets/favicon.svg\">\n<title>" +
         EscapeMarkup(title) + "</title>\n</head>\n<body>\n<main>\n";
}

constexpr std::string_view kFoot = "</main>\n</body>\n</html>\n";

// Both cells are escaped, so a value that needs markup of its own cannot go through here;
// DevicePage writes the driver info's row by hand for its line breaks.
void Row(std::string& page, std::string_view label, std::string_view value) {
  page += "<tr><th>" + EscapeMarkup(label) + "</th><td>" + EscapeMarkup(value) + "</td></tr>\n";
}

// The driver's texts break lines with CR LF; a page shows them as lines.
std::string Lines(std::string_view text) {
  // Each line is escaped on its own and the break added after, as escaping the joined text would
  // turn the breaks into visible text. "a\r\nb" gives a, a break, b; a lone "\n" is left as it is.
  std::string out;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find("\r\n", start);
    // On the last line the count is npos, which takes the rest of the text.
    out += EscapeMarkup(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return out;
    out += "<br>";
    start = end + 2;
  }
}

}  // namespace

std::string ServerPage(const ServerIdentity& identity, std::uint16_t http_port,
                       std::uint16_t discovery_port, std::span<const MountListing> mounts) {
  std::string page = Head(identity.server_name + " Alpaca server");
  page += "<h1>" + EscapeMarkup(identity.server_name) + " Alpaca server</h1>\n<table>\n";
  Row(page, "Manufacturer", identity.manufacturer);
  Row(page, "Version", identity.version);
  Row(page, "Location", identity.location);
  Row(page, "Alpaca port", std::to_string(http_port));
  // Port 0 stands for discovery being switched off.
  Row(page, "Discovery port", discovery_port == 0 ? "off" : std::to_string(discovery_port));
  page +=
      "</table>\n<h2>Devices</h2>\n<table>\n"
      "<tr><th>Device</th><th>Unique ID</th><th>Alpaca API</th><th></th></tr>\n";
  for (const MountListing& mount : mounts) {
    const std::string number = std::to_string(mount.number);
    const std::string base = "/setup/v1/telescope/" + number;
    page += "<tr><td>Telescope " + number + ": " + EscapeMarkup(mount.name) + "</td><td><code>" +
            EscapeMarkup(mount.unique_id) + "</code></td><td><code>/api/v1/telescope/" + number +
            "/</code></td><td><a href=\"" + base + "/setup\">Setup</a>";
    if (mount.log_page) page += " &middot; <a href=\"" + base + "/log\">Log</a>";
    page += "</td></tr>\n";
  }
  page +=
      "</table>\n<p>Alpaca clients reach each telescope at its API path on this address and "
      "port, or find them by discovery.</p>\n";
  page += kFoot;
  return page;
}

std::string ServerPage(const ServerIdentity& identity, std::uint16_t http_port,
                       std::uint16_t discovery_port) {
  // The one telescope is number 0 and gets no log link. The span points at this local, which
  // outlives the call.
  const MountListing mount{0, identity.device_name, identity.unique_id, false};
  return ServerPage(identity, http_port, discovery_port, std::span(&mount, 1));
}

std::string DevicePage(const ServerIdentity& identity, const DeviceSummary& device) {
  std::string page = Head(identity.device_name + " setup");
  page += "<h1>" + EscapeMarkup(identity.device_name) + "</h1>\n<table>\n";
  Row(page, "Name", device.name);
  Row(page, "Description", device.description);
  page += "<tr><th>Driver</th><td>" + Lines(device.driver_info) + "</td></tr>\n";
  Row(page, "Driver version", device.driver_version);
  Row(page, "Controller address", device.controller_address);
  Row(page, "Connected", device.connected ? "yes" : "no");
  Row(page, "Unique ID", identity.unique_id);
  page += "</table>\n";
  if (!device.state.empty()) {
    // As a client polling DeviceState sees it.
    page += "<h2>Device state</h2>\n<table>\n";
    for (const auto& [name, value] : device.state) Row(page, name, value);
    page += "</table>\n";
  }
  if (!device.route_problems.empty()) {
    page += "<h2>Members the server cannot reach</h2>\n<ul>\n";
    for (const std::string& problem : device.route_problems) {
      page += "<li>" + EscapeMarkup(problem) + "</li>\n";
    }
    page += "</ul>\n";
  }
  page += "<p><a href=\"/setup\">Server</a></p>\n";
  page += kFoot;
  return page;
}

std::string ErrorPage(unsigned status, std::string_view title, std::string_view text) {
  // The number shows in the title alone; the heading has just the words.
  std::string page = Head(std::to_string(status) + " " + std::string(title));
  page += "<h1>" + EscapeMarkup(title) + "</h1>\n<p>" + EscapeMarkup(text) +
          "</p>\n<p><a href=\"/setup\">Server</a></p>\n";
  page += kFoot;
  return page;
}

}  // namespace torvik::alpaca
