// `torvik slew|sync|home|guide|abort`: the motions people ask for most, on
// top of the interface's own members. A slew shows the distance left,
// stops the mount when the user presses Ctrl-C, and ends with a status of
// its own when the mount stopped short, so that `torvik slew ... &&
// expose` never images the wrong field.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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
#include "platform/catalogue.hpp"

namespace torvik::cli {
namespace {

// Ctrl-C is looked for once per poll, so this wait is also part of the delay before an abort goes
// out.
constexpr std::int64_t kSlewPollMs = 200;
constexpr std::size_t kBarWidth = 30;
// Farther than this from the target, a slew has not arrived: an aborted
// or refused slew ends degrees away, an arrived one within arcseconds.
constexpr double kArrivedDegrees = 2.0 / 60;

// What slew and sync take. An empty declination is the mark that right_ascension holds a name.
// Sync offers no --force, so there the flag stays false.
struct Coordinates {
  MountOptions mount;
  std::string right_ascension;  // or a name of the catalogue, with no declination
  std::string declination;
  bool force = false;
};

// Turns typed text into a number, in hours or degrees as the caller means it. No range is checked
// here; `what` goes into the error so that the user sees which of the two values was wrong.
double ReadAngle(std::string_view what, const std::string& text) {
  if (const auto value = ParseSexagesimal(text)) return *value;
  throw automation::ComError(diag::ErrInvalidValue, "torvik",
                             std::string(what) + ": \"" + text +
                                 "\" is neither a decimal number nor sexagesimal (05:34:30, "
                                 "5h34m30s, +22:00:48)");
}

// Rounds to the given decimals, so 0.456 with 2 gives "0.46". snprintf cuts a text that would not
// fit the buffer instead of running past it.
std::string Fixed(double value, int decimals) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// Rounds to whole seconds before choosing the form, so 59.6 becomes "1m00s" and not "60s". Minutes
// are not split into hours: 3700 gives "61m40s".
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

// Draws the part of the first distance already covered. With 15 degrees left of 60, done is 0.75:
// 22.5 cells round to 23 '#' and 7 '-', followed by "75%" and "15.00° left".
std::string ProgressBar(double left, double initial, std::optional<double> eta_s) {
  // The distance can grow past the first reading, which would make the share negative; cast to an
  // unsigned count that would be enormous, so it is clamped. A start on the target itself, with
  // initial 0, counts as done and avoids the division.
  const double done = initial > 0 ? std::clamp(1 - left / initial, 0.0, 1.0) : 1.0;
  const auto filled = static_cast<std::size_t>(std::lround(done * kBarWidth));
  std::string bar = "[" + std::string(filled, '#') + std::string(kBarWidth - filled, '-') + "] " +
                    Fixed(done * 100, 0) + "%  " + Fixed(left, 2) + "\xC2\xB0 left";
  if (eta_s) bar += ", about " + Duration(*eta_s);
  return bar;
}

// Wall-clock time, as the catalogue needs a real date. Elapsed times in this file come from
// NowMs() instead.
std::int64_t UnixMs(const platform::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.WallNow().time_since_epoch())
      .count();
}

// A place of the catalogue, of date, as the mount at its own site sees it.
std::optional<platform::SkyPlace> FindNamed(const std::string& name, MountSession* session) {
  // Left empty without a session, which makes the lookup give the place from the Earth's centre.
  // With one, both reads go through the mount and may connect it.
  std::optional<platform::Site> site;
  if (session != nullptr) {
    site = platform::Site{session->Get("SiteLatitude").ToDouble(),
                          session->Get("SiteLongitude").ToDouble()};
  }
  return platform::FindCatalogueObject(
      name, platform::TtFromUnixMs(UnixMs(platform::Apartment::Current().clock())), site);
}

// The coordinates typed, or the place of the name typed in their stead.
std::pair<double, double> ReadTarget(const Coordinates& arguments, MountSession& session,
                                     bool slew) {
  // A declination decides that both values are coordinates: hours first, degrees second. Without
  // it the first text is looked up as a name.
  if (!arguments.declination.empty()) {
    return {ReadAngle("right ascension", arguments.right_ascension),
            ReadAngle("declination", arguments.declination)};
  }
  // The lookup needs the mount's latitude and longitude, which is why a name can be resolved only
  // once the session is open.
  const auto place = FindNamed(arguments.right_ascension, &session);
  if (!place) {
    throw automation::ComError(diag::ErrInvalidValue, "torvik",
                               "\"" + arguments.right_ascension +
                                   "\" is not a name in the catalogue; give RA and DEC instead");
  }
  // Compares the name the catalogue returned, not the text typed. A sync passes false for `slew`
  // and so may name the Sun, since it sends no slew.
  if (slew && place->name == "Sun") {
    throw automation::ComError(diag::ErrInvalidValue, "torvik",
                               "torvik never points the telescope at the Sun");
  }
  // Shows what the name was resolved to before the caller acts on it.
  std::cout << place->name << ": RA " << FormatHours(place->ra_hours) << " Dec "
            << FormatDegrees(place->dec_degrees) << " (of date)\n";
  return {place->ra_hours, place->dec_degrees};
}

// Starts the slew without blocking, then polls until the mount stops or the user interrupts.
// Whether it arrived is judged by the distance measured at the end, not by Slewing having fallen.
int RunSlew(const Coordinates& arguments) {
  // The values are dropped here; ReadTarget parses the same text again later. A name has to wait
  // for the session.
  if (!arguments.declination.empty()) {
    // A typing error is told before anything connects.
    ReadAngle("right ascension", arguments.right_ascension);
    ReadAngle("declination", arguments.declination);
  }
  platform::Apartment& apartment = platform::Apartment::Current();
  platform::Clock& clock = apartment.clock();
  // Caught from before the slew starts, so no Ctrl-C leaves it running.
  InterruptWatch interrupt;
  const auto session = OpenSession(arguments.mount);
  const auto [ra, dec] = ReadTarget(arguments, *session, true);
  // Has to come before the slew is sent: it throws, and nothing has moved yet.
  RefuseBelowHorizon(*session, ra, dec, arguments.force);
  // Without a terminal the progress line is left out, so a pipe or log gets just the closing
  // result.
  const bool terminal = OutputIsTerminal();
  session->Call("SlewToCoordinatesAsync", {ra, dec});
  const std::int64_t started = clock.NowMs();
  // The first distance measured, the full length of the bar. It is optional because 0 is a real
  // distance and could not stand for "not yet read".
  std::optional<double> initial;
  double left = 0;
  while (true) {
    // Tested at the top of the round, so a press made while the session was opening or the slew
    // was being sent is acted on before the first wait.
    if (interrupt.fired()) {
      session->Call("AbortSlew", {});
      if (terminal) std::cout << "\n";
      std::cout << "slew aborted " << Fixed(left, 2) << "\xC2\xB0 from the target\n" << std::flush;
      return kExitInterrupted;
    }
    const double now_ra = session->Get("RightAscension").ToDouble();
    const double now_dec = session->Get("Declination").ToDouble();
    const bool slewing = session->Get("Slewing").ToBool();
    // Both positions are in hours and degrees; the result is in degrees.
    left = Separation(now_ra, now_dec, ra, dec);
    if (!initial) initial = left;
    if (terminal) {
      // The rate so far tells the time left; none until it has moved.
      const double elapsed_s = static_cast<double>(clock.NowMs() - started) / 1000;
      std::optional<double> eta;
      // Going from 60 to 45 degrees in 10 s leaves 45 * 10 / 15 = 30 s. The threshold keeps the
      // divisor from being zero or negative when the mount has not come closer yet.
      if (*initial - left > 1e-6 && elapsed_s > 0) {
        eta = left * elapsed_s / (*initial - left);
      }
      // The carriage return redraws the same line, and the escape sequence erases what a longer
      // earlier text left behind. Once the mount has stopped, the estimate shown is zero.
      std::cout << "\r" << ProgressBar(left, *initial, slewing ? eta : std::optional<double>(0.0))
                << "\x1b[K" << std::flush;
    }
    // Leaves after drawing, so the last bar shows the stopped state, and before waiting, so no
    // poll interval is lost.
    if (!slewing) break;
    apartment.WaitMilliseconds(kSlewPollMs);
  }
  if (terminal) std::cout << "\n";
  // The last round read the position before it read Slewing, so the mount may still have moved in
  // between. The verdict uses a position read after the stop.
  const double final_ra = session->Get("RightAscension").ToDouble();
  const double final_dec = session->Get("Declination").ToDouble();
  left = Separation(final_ra, final_dec, ra, dec);
  const std::string where = "at RA " + FormatHours(final_ra) + " Dec " + FormatDegrees(final_dec);
  // The limit is about 0.033 degrees. Ending 0.05 away prints "0.05° (3.0')" and returns the
  // short-of-target status; ending 0.02 away, 1.2 arcminutes, counts as arrived.
  if (left > kArrivedDegrees) {
    // Stopped by another client, by the hand controller or by the
    // controller's own refusal: the mount is not where it was sent.
    std::cout << "slew ended " << Fixed(left, 2) << "\xC2\xB0 (" << Fixed(left * 60, 1)
              << "') from the target, " << where << "\n"
              << std::flush;
    return kExitShortOfTarget;
  }
  std::cout << where << ", " << Fixed(left, 3) << "\xC2\xB0 from the target\n";
  return kExitOk;
}

// Checks typed coordinates before opening the session, as RunSlew does, but applies no horizon
// test.
int RunSync(const Coordinates& arguments) {
  if (!arguments.declination.empty()) {
    ReadAngle("right ascension", arguments.right_ascension);
    ReadAngle("declination", arguments.declination);
  }
  const auto session = OpenSession(arguments.mount);
  const auto [ra, dec] = ReadTarget(arguments, *session, false);
  session->Call("SyncToCoordinates", {ra, dec});
  // The position is read back from the mount after the sync, so the user sees what it now reports
  // and not an echo of the request.
  std::cout << "synced: the mount reads RA "
            << FormatHours(session->Get("RightAscension").ToDouble()) << " Dec "
            << FormatDegrees(session->Get("Declination").ToDouble()) << "\n";
  return kExitOk;
}

// `torvik find NAME`: the place from the Earth's centre, J2000 and of
// date, without a mount.
int RunFind(const std::string& name) {
  // The null session means no mount is opened or asked for its site.
  const auto place = FindNamed(name, nullptr);
  if (!place) {
    std::vector<std::string> like = platform::CatalogueNamesLike(name, 8);
    std::string hint;
    // The first suggestion brings the question with it, later ones a comma: "; did you mean A, B".
    // With no similar names the hint stays empty and the message ends at "catalogue".
    for (const auto& n : like) hint += (hint.empty() ? "; did you mean " : ", ") + n;
    throw automation::ComError(diag::ErrInvalidValue, "torvik",
                               "\"" + name + "\" is not a name in the catalogue" + hint);
  }
  std::cout << place->name << "\n  J2000   RA " << FormatHours(place->j2000_ra_hours) << " Dec "
            << FormatDegrees(place->j2000_dec_degrees) << "\n  of date RA "
            << FormatHours(place->ra_hours) << " Dec " << FormatDegrees(place->dec_degrees) << "\n";
  return kExitOk;
}

// The direction stays as text until RunGuide matches it; the duration is range-checked by the
// option itself.
struct GuideArguments {
  MountOptions mount;
  std::string direction;
  std::int32_t duration_ms = 0;
};

int RunGuide(const GuideArguments& arguments) {
  // The order is the protocol: the index found here is the number PulseGuide receives, north 0,
  // south 1, east 2, west 3. Reordering the names would guide the wrong way.
  static constexpr std::array<std::string_view, 4> kNames = {"north", "south", "east", "west"};
  const auto found = std::find_if(kNames.begin(), kNames.end(), [&](std::string_view name) {
    return automation::EqualsIgnoreCase(name, arguments.direction);
  });
  // Answered before a session is opened, so a mistyped direction never touches the mount.
  if (found == kNames.end()) {
    return ReportFailure(
        "guide: the direction is north, south, east or west, not " + arguments.direction,
        kExitUsage);
  }
  const auto direction = static_cast<std::int32_t>(found - kNames.begin());
  // An in-process session that made the connection itself disconnects when it is destroyed at the
  // end of this function, hence the wait below.
  const auto session = OpenSession(arguments.mount);
  session->Call("PulseGuide", {direction, arguments.duration_ms});
  // The pulse runs on after the call; the in-process driver must not be let
  // go before it ends. Bounded, in case the flag never falls.
  platform::Apartment& apartment = platform::Apartment::Current();
  // The pulse's own length plus five seconds: a 500 ms pulse is waited for at most about 5.5 s.
  const std::int64_t limit = apartment.clock().NowMs() + arguments.duration_ms + 5000;
  while (session->Get("IsPulseGuiding").ToBool() && apartment.clock().NowMs() < limit) {
    apartment.WaitMilliseconds(20);
  }
  // The time told is the length asked for, not one measured.
  std::cout << "guided " << kNames[static_cast<std::size_t>(direction)] << " for "
            << arguments.duration_ms << " ms\n";
  return kExitOk;
}

// Has no polling loop, unlike RunSlew: AtHome is read straight after FindHome returns, so this
// counts on the call lasting until the homing run has ended.
int RunHome(const MountOptions& mount) {
  const auto session = OpenSession(mount);
  session->Call("FindHome", {});
  const std::string where = "RA " + FormatHours(session->Get("RightAscension").ToDouble()) +
                            " Dec " + FormatDegrees(session->Get("Declination").ToDouble());
  // The driver says at home only when the homing run was not stopped or
  // overtaken by another client's slew.
  if (!session->Get("AtHome").ToBool()) {
    std::cout << "homing ended short of home, at " << where << "\n";
    return kExitShortOfTarget;
  }
  std::cout << "at home, " << where << "\n";
  return kExitOk;
}

// Sends the stop without asking first whether a slew is running, then reads the position, so the
// one printed is from after the request.
int RunAbort(const MountOptions& mount) {
  const auto session = OpenSession(mount);
  session->Call("AbortSlew", {});
  std::cout << "stopped at RA " << FormatHours(session->Get("RightAscension").ToDouble()) << " Dec "
            << FormatDegrees(session->Get("Declination").ToDouble()) << "\n";
  return kExitOk;
}

// The options write into the fields of `arguments` when the command line is parsed, after this
// function has returned. The caller must therefore keep the object alive, which it does by
// capturing the pointer in the callback.
CLI::App* AddCoordinateCommand(CLI::App& app, const char* name, const char* description,
                               std::shared_ptr<Coordinates> arguments) {
  CLI::App* command = app.add_subcommand(name, description);
  command
      ->add_option("RA", arguments->right_ascension,
                   "Right ascension, hours; or a name of the catalogue (M42, Vega, Jupiter)")
      ->required();
  // Not required, since leaving it out is how a name is given.
  command->add_option("DEC", arguments->declination, "Declination, degrees (none with a name)");
  AddMountOptions(*command, arguments->mount);
  return command;
}

}  // namespace

// Also declared in the header for other commands. With `force` it returns before reading anything
// from the mount.
void RefuseBelowHorizon(MountSession& session, double ra, double dec, bool force) {
  if (force) return;
  // Latitude and sidereal time come from the mount, so the horizon is that of its own site at this
  // moment.
  const double altitude = AltitudeOf(ra, dec, session.Get("SiteLatitude").ToDouble(),
                                     session.Get("SiderealTime").ToDouble());
  // A position exactly on the horizon is let through. An altitude of -12.34 is refused as "12.3°
  // below the horizon".
  if (altitude >= 0) return;
  throw automation::ComError(diag::ErrInvalidValue, "torvik",
                             "RA " + FormatHours(ra) + " Dec " + FormatDegrees(dec) + " is " +
                                 Fixed(-altitude, 1) +
                                 "\xC2\xB0 below the horizon now; --force sends the mount "
                                 "there anyway");
}

// Each command's arguments live in a shared_ptr that its callback copies, because parsing fills
// them and runs the callback after this function has returned. Capturing by reference would leave
// the callbacks dangling.
void AddMotionCommands(CLI::App& app) {
  auto slew = std::make_shared<Coordinates>();
  CLI::App* slew_command = AddCoordinateCommand(
      app, "slew", "Slew to a position and wait until the mount is there", slew);
  // Added here and not in AddCoordinateCommand, so that sync does not offer it.
  slew_command->add_flag("--force", slew->force, "Slew even to a position below the horizon");
  slew_command
      ->footer(
          "Shows the distance left and an estimate of the time on a terminal. Ctrl-C stops "
          "the mount (AbortSlew) and ends with status 130. A slew that ends more than 2 "
          "arcminutes from the target (aborted by another program, stopped at the hand "
          "controller, refused) says how far and ends with status 6. A position below the "
          "horizon is refused unless --force.\n\nExamples:\n"
          "  torvik slew 05:34:30 +22:00:48\n  torvik slew 5h34m30s 22d00m48s\n"
          "  torvik slew 5.575 22.0133\n  torvik slew M42\n  torvik slew \"Alpha Lyrae\"\n\n" +
          std::string(kExitStatusHelp))
      ->callback([slew] { RunCommand([&] { return RunSlew(*slew); }); });

  auto sync = std::make_shared<Coordinates>();
  AddCoordinateCommand(app, "sync", "Tell the mount it points at a position", sync)
      ->footer("Examples:\n  torvik sync 05:34:30 +22:00:48\n  torvik sync Vega\n\n" +
               std::string(kExitStatusHelp))
      ->callback([sync] { RunCommand([&] { return RunSync(*sync); }); });

  // Takes no mount options, as the lookup runs without a mount.
  auto find = std::make_shared<std::string>();
  CLI::App* find_command =
      app.add_subcommand("find", "Print the place of a star, a Messier object or a planet");
  find_command->add_option("NAME", *find, "M42, Vega, Alpha Lyrae, Jupiter...")->required();
  find_command->footer("Example:\n  torvik find M42\n\n" + std::string(kExitStatusHelp));
  find_command->callback([find] { RunCommand([&] { return RunFind(*find); }); });

  auto home = std::make_shared<MountOptions>();
  CLI::App* home_command =
      app.add_subcommand("home", "Send the mount to its home position and wait for it");
  AddMountOptions(*home_command, *home);
  home_command->footer("Example:\n  torvik home\n\n" + std::string(kExitStatusHelp));
  home_command->callback([home] { RunCommand([&] { return RunHome(*home); }); });

  auto abort = std::make_shared<MountOptions>();
  CLI::App* abort_command = app.add_subcommand("abort", "Stop any slew at once");
  AddMountOptions(*abort_command, *abort);
  abort_command->footer("Example:\n  torvik abort\n\n" + std::string(kExitStatusHelp));
  abort_command->callback([abort] { RunCommand([&] { return RunAbort(*abort); }); });

  auto guide = std::make_shared<GuideArguments>();
  CLI::App* guide_command =
      app.add_subcommand("guide", "Pulse-guide in a direction for some milliseconds");
  guide_command->add_option("DIRECTION", guide->direction, "north, south, east or west")
      ->required();
  // The bounds match the signed 32-bit field: a negative duration or one too large for it is
  // turned away while parsing.
  guide_command->add_option("MS", guide->duration_ms, "Duration in milliseconds")
      ->required()
      ->check(CLI::Range(0, 2147483647));
  AddMountOptions(*guide_command, guide->mount);
  guide_command->footer("Example:\n  torvik guide north 500\n\n" + std::string(kExitStatusHelp));
  guide_command->callback([guide] { RunCommand([&] { return RunGuide(*guide); }); });
}

}  // namespace torvik::cli
