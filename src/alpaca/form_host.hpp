// The form host for a driver that lives in the caller's process: its
// SetupDialog draws the same setup page `torvik serve` serves, from a small
// server of that page alone on loopback.
//
// Why here: the dialog's logic is the driver's, and the page and its
// handling are the server's, and the driver may not include the server. So
// the driver only knows platform::FormHost; a program that hosts the driver
// in-process (the command line's in-process sessions) installs this host,
// which knows the page but not the driver. RunModal, on the apartment:
//
//   1. binds 127.0.0.1 on a free port and serves the page, its files and
//      its actions from a thread of its own;
//   2. opens the page through the user interface's shell "open"
//      (platform::DesktopUserInterface starts $BROWSER or xdg-open);
//   3. pumps the apartment, where every action of the page runs, until the
//      page closes the dialog (the close box, "&Okay", or leaving the page);
//   4. stops the server and returns.
//
// It raises platform::FormHostError, and never waits for ever, when no browser can be
// started, when no browser has loaded the page within `open_limit`, and when
// the page has said nothing for `idle_limit` (the dialog is then closed as
// by its close box, which applies nothing).
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/form.hpp"

namespace torvik::alpaca {

struct FormHostOptions {
  // The pages' style sheets, script and icons.
  std::filesystem::path web_root;
  std::chrono::milliseconds open_limit{60'000};
  std::chrono::milliseconds idle_limit{15 * 60'000};
  // Told the page's address once it is served (tests, a line on a terminal).
  std::function<void(const std::string& url)> on_serving;
  // The telescope whose path the page is served at, /setup/v1/telescope/N/
  // setup, as the server serves that telescope's page.
  std::size_t device_number = 0;
};

class LoopbackFormHost final : public platform::FormHost {
 public:
  explicit LoopbackFormHost(FormHostOptions options) : options_(std::move(options)) {}
  void RunModal(platform::FormSession& session) override;

 private:
  FormHostOptions options_;
};

// share/torvik/www beside the running program's bin/, where the install
// puts the pages' files and the build tree has them too.
std::filesystem::path InstalledWebRoot();

}  // namespace torvik::alpaca
