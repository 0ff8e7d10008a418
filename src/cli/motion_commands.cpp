// `torvik slew|sync|home|guide|abort`: the motions people ask for most, on
// top of the interface's own members. A slew shows the distance left and
// stops the mount when the user presses Ctrl-C.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "automation/text.hpp"
#include "cli/coordinates.hpp"
#include "cli/exit_status.hpp"
#include "cli/interrupt.hpp"
#include "cli/mount_commands.hpp"
#include "cli/mount_session.hpp"
#include "cli/run_command.hpp"
#include "diag/error_constants.hpp"
#include "driver/enums.hpp"
#include "platform/apartment.hpp"

namespace torvik::cli {
namespace {

constexpr std::int64_t kSlewPollMs = 200;
constexpr std::size_t kBarWidth = 30;

struct Coordinates {
  MountOptions mount;
  std::string right_ascension;
  std::string declination;
};

double ReadAngle(std::string_view what, const std::string& text) {
  if (const auto value = ParseSexagesimal(text)) return *value;
  throw automation::ComError(diag::ErrInvalidValue, "torvik",
                             std::string(what) + ": \"" + text +
                                 "\" is neither a decimal number nor sexagesimal (05:34:30, "
                                 "5h34m30s, +22:00:48)");
}

std::string Fixed(double value, int decimals) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string Duration(double seconds) {
  const auto s = static_cast<long long>(std::llround(seconds));
  char text[32];
  if (s >= 60) {
    std::snprintf(text, sizeof text, "%lldm%02llds", s / 60, s % 60);
  } else {
    std::snprintf(text, sizeof text, "%llds", s);
  }
  return text;
}

std::string ProgressBar(double left, double initial, std::optional<double> eta_s) {
  const double done = initial > 0 ? std::clamp(1 - left / initial, 0.0, 1.0) : 1.0;
  const auto filled = static_cast<std::size_t>(std::lround(done * kBarWidth));
  std::string bar = "[" + std::string(filled, '#') + std::string(kBarWidth - filled, '-') + "] " +
                    Fixed(done * 100, 0) + "%  " + Fixed(left, 2) + "\xC2\xB0 left";
  if (eta_s) bar += ", about " + Duration(*eta_s);
  return bar;
}

int RunSlew(const Coordinates& arguments) {
  const double ra = ReadAngle("right ascension", arguments.right_ascension);
  const double dec = ReadAngle("declination", arguments.declination);
  platform::Apartment& apartment = platform::Apartment::Current();
  platform::Clock& clock = apartment.clock();
  // Caught from before the slew starts, so no Ctrl-C leaves it running.
  InterruptWatch interrupt;
  const auto session = OpenSession(arguments.mount);
  const bool terminal = OutputIsTerminal();
  session->Call("SlewToCoordinatesAsync", {ra, dec});
  const std::int64_t started = clock.NowMs();
  std::optional<double> initial;
  double left = 0;
  while (true) {
    if (interrupt.fired()) {
      session->Call("AbortSlew", {});
      if (terminal) std::cout << "\n";
      std::cout << "slew aborted " << Fixed(left, 2) << "\xC2\xB0 from the target\n" << std::flush;
      return kExitInterrupted;
    }
    const double now_ra = session->Get("RightAscension").ToDouble();
    const double now_dec = session->Get("Declination").ToDouble();
    const bool slewing = session->Get("Slewing").ToBool();
    left = Separation(now_ra, now_dec, ra, dec);
    if (!initial) initial = left;
    if (terminal) {
      // The rate so far tells the time left; none until it has moved.
      const double elapsed_s = static_cast<double>(clock.NowMs() - started) / 1000;
      std::optional<double> eta;
      if (*initial - left > 1e-6 && elapsed_s > 0) {
        eta = left * elapsed_s / (*initial - left);
      }
      std::cout << "\r" << ProgressBar(left, *initial, slewing ? eta : std::optional<double>(0.0))
                << "\x1b[K" << std::flush;
    }
    if (!slewing) break;
    apartment.WaitMilliseconds(kSlewPollMs);
  }
  if (terminal) std::cout << "\n";
  std::cout << "at RA " << FormatHours(session->Get("RightAscension").ToDouble()) << " Dec "
            << FormatDegrees(session->Get("Declination").ToDouble()) << ", " << Fixed(left, 3)
            << "\xC2\xB0 from the target\n";
  return kExitOk;
}

int RunSync(const Coordinates& arguments) {
  const double ra = ReadAngle("right ascension", arguments.right_ascension);
  const double dec = ReadAngle("declination", arguments.declination);
  const auto session = OpenSession(arguments.mount);
  session->Call("SyncToCoordinates", {ra, dec});
  return kExitOk;
}

struct GuideArguments {
  MountOptions mount;
  std::string direction;
  std::int32_t duration_ms = 0;
};

int RunGuide(const GuideArguments& arguments) {
  static constexpr std::array<std::string_view, 4> kNames = {"north", "south", "east", "west"};
  const auto found = std::find_if(kNames.begin(), kNames.end(), [&](std::string_view name) {
    return automation::EqualsIgnoreCase(name, arguments.direction);
  });
  if (found == kNames.end()) {
    return ReportFailure(
        "guide: the direction is north, south, east or west, not " + arguments.direction,
        kExitUsage);
  }
  const auto direction = static_cast<std::int32_t>(found - kNames.begin());
  const auto session = OpenSession(arguments.mount);
  session->Call("PulseGuide", {direction, arguments.duration_ms});
  // The pulse runs on after the call; the in-process driver must not be let
  // go before it ends. Bounded, in case the flag never falls.
  platform::Apartment& apartment = platform::Apartment::Current();
  const std::int64_t limit = apartment.clock().NowMs() + arguments.duration_ms + 5000;
  while (session->Get("IsPulseGuiding").ToBool() && apartment.clock().NowMs() < limit) {
    apartment.WaitMilliseconds(20);
  }
  return kExitOk;
}

int RunSimple(const MountOptions& mount, std::string_view method) {
  const auto session = OpenSession(mount);
  session->Call(method, {});
  return kExitOk;
}

CLI::App* AddCoordinateCommand(CLI::App& app, const char* name, const char* description,
                               std::shared_ptr<Coordinates> arguments) {
  CLI::App* command = app.add_subcommand(name, description);
  command->add_option("RA", arguments->right_ascension, "Right ascension, hours")->required();
  command->add_option("DEC", arguments->declination, "Declination, degrees")->required();
  AddMountOptions(*command, arguments->mount);
  return command;
}

}  // namespace

void AddMotionCommands(CLI::App& app) {
  auto slew = std::make_shared<Coordinates>();
  AddCoordinateCommand(app, "slew", "Slew to a position and wait until the mount is there", slew)
      ->footer(
          "Shows the distance left and an estimate of the time on a terminal. Ctrl-C stops "
          "the mount (AbortSlew) and ends with status 130.\n\nExamples:\n"
          "  torvik slew 05:34:30 +22:00:48\n  torvik slew 5h34m30s 22d00m48s\n"
          "  torvik slew 5.575 22.0133\n\n" +
          std::string(kExitStatusHelp))
      ->callback([slew] { RunCommand([&] { return RunSlew(*slew); }); });

  auto sync = std::make_shared<Coordinates>();
  AddCoordinateCommand(app, "sync", "Tell the mount it points at a position", sync)
      ->footer("Example:\n  torvik sync 05:34:30 +22:00:48\n\n" + std::string(kExitStatusHelp))
      ->callback([sync] { RunCommand([&] { return RunSync(*sync); }); });

  auto home = std::make_shared<MountOptions>();
  CLI::App* home_command =
      app.add_subcommand("home", "Send the mount to its home position and wait for it");
  AddMountOptions(*home_command, *home);
  home_command->footer("Example:\n  torvik home\n\n" + std::string(kExitStatusHelp));
  home_command->callback([home] { RunCommand([&] { return RunSimple(*home, "FindHome"); }); });

  auto abort = std::make_shared<MountOptions>();
  CLI::App* abort_command = app.add_subcommand("abort", "Stop any slew at once");
  AddMountOptions(*abort_command, *abort);
  abort_command->footer("Example:\n  torvik abort\n\n" + std::string(kExitStatusHelp));
  abort_command->callback([abort] { RunCommand([&] { return RunSimple(*abort, "AbortSlew"); }); });

  auto guide = std::make_shared<GuideArguments>();
  CLI::App* guide_command =
      app.add_subcommand("guide", "Pulse-guide in a direction for some milliseconds");
  guide_command->add_option("DIRECTION", guide->direction, "north, south, east or west")
      ->required();
  guide_command->add_option("MS", guide->duration_ms, "Duration in milliseconds")
      ->required()
      ->check(CLI::Range(0, 2147483647));
  AddMountOptions(*guide_command, guide->mount);
  guide_command->footer("Example:\n  torvik guide north 500\n\n" + std::string(kExitStatusHelp));
  guide_command->callback([guide] { RunCommand([&] { return RunGuide(*guide); }); });
}

}  // namespace torvik::cli
