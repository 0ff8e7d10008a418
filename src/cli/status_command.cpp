// `torvik status`: where the mount points and what it is doing, as one
// line, as JSON, or with --watch as a table redrawn in place.
#include <cmath>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/coordinates.hpp"
#include "cli/exit_status.hpp"
#include "cli/interrupt.hpp"
#include "cli/mount_commands.hpp"
#include "cli/mount_session.hpp"
#include "cli/run_command.hpp"
#include "cli/values.hpp"
#include "platform/apartment.hpp"

namespace torvik::cli {
namespace {

// Filled by the option parser and then only read. The interval and the count matter only to
// RunWatch.
struct StatusArguments {
  MountOptions mount;
  bool json = false;
  bool watch = false;
  double interval_s = 1.0;
  int count = 0;  // 0: until Ctrl-C
};

// One reading of the mount. The pier side starts at -1, which PierText shows as "unknown".
struct StatusValues {
  double right_ascension = 0;
  double declination = 0;
  double altitude = 0;
  double azimuth = 0;
  std::int32_t side_of_pier = -1;
  bool slewing = false;
  std::string state;
  double sidereal_time = 0;
  std::string utc;
};

// Collects the values in a local object, so an error halfway through leaves the caller's previous
// reading untouched. A ComError from any read passes to the caller.
StatusValues ReadStatus(MountSession& session) {
  StatusValues values;
  // One DeviceState where the mount has it: one status and one clock
  // reading for them all; what it left out is read singly.
  const std::map<std::string, automation::Variant> state = session.DeviceState();
  // Without it, the position first: it connects if need be, and the reads
  // after it are answered from the same status poll.
  const auto read = [&](const char* name) {
    // Falls back name by name: a DeviceState that lacks only Azimuth costs one extra Get, while an
    // empty one makes every value a Get.
    const auto found = state.find(name);
    return found != state.end() ? found->second : session.Get(name);
  };
  values.right_ascension = read("RightAscension").ToDouble();
  values.declination = read("Declination").ToDouble();
  values.altitude = read("Altitude").ToDouble();
  values.azimuth = read("Azimuth").ToDouble();
  values.side_of_pier = read("SideOfPier").ToInt32();
  values.slewing = read("Slewing").ToBool();
  // The state word comes from the session directly and is not looked up in the DeviceState map.
  values.state = session.StateWord();
  values.sidereal_time = read("SiderealTime").ToDouble();
  values.utc = PlainText(read("UTCDate"));
  return values;
}

// Every value other than 0 and 1 reads as "unknown", not just -1.
std::string PierText(std::int32_t side) {
  return side == 0 ? "east" : side == 1 ? "west" : "unknown";
}

// Rounds to the given number of decimals: 180.256 with 2 gives "180.26".
std::string Fixed(double value, int decimals) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// An empty state word prints as "-", so the label is never left without a value. The JSON form
// keeps the empty string instead.
std::string StatusLine(const StatusValues& v) {
  return "RA " + FormatHours(v.right_ascension) + "  Dec " + FormatDegrees(v.declination) +
         "  Alt " + Fixed(v.altitude, 2) + "  Az " + Fixed(v.azimuth, 2) + "  pier " +
         PierText(v.side_of_pier) + "  slewing " + (v.slewing ? "yes" : "no") + "  state " +
         (v.state.empty() ? "-" : v.state) + "  LST " + FormatHours(v.sidereal_time) + "  UTC " +
         v.utc;
}

// Coordinates go out as numbers, not in the hours and degrees notation of the text line; the pier
// side goes out as its word.
std::string StatusJson(const StatusValues& v, double age_s) {
  std::string out =
      "{\"RightAscension\":" + JsonText(v.right_ascension) +
      ",\"Declination\":" + JsonText(v.declination) + ",\"Altitude\":" + JsonText(v.altitude) +
      ",\"Azimuth\":" + JsonText(v.azimuth) +
      ",\"SideOfPier\":" + JsonString(PierText(v.side_of_pier)) +
      ",\"Slewing\":" + (v.slewing ? "true" : "false") + ",\"State\":" + JsonString(v.state) +
      ",\"SiderealTime\":" + JsonText(v.sidereal_time) + ",\"UTCDate\":" + JsonString(v.utc) +
      ",\"Age\":" + JsonText(age_s) + "}";
  return out;
}

// Returns eleven lines every time. The problem text keeps its line even when empty, so the table's
// height is constant and the next good refresh wipes an old error.
std::vector<std::string> StatusTable(const StatusValues& v, double age_s,
                                     const std::string& problem) {
  return {
      "Right ascension  " + FormatHours(v.right_ascension),
      "Declination      " + FormatDegrees(v.declination),
      "Altitude         " + Fixed(v.altitude, 2) + "\xC2\xB0",
      "Azimuth          " + Fixed(v.azimuth, 2) + "\xC2\xB0",
      "Side of pier     " + PierText(v.side_of_pier),
      "Slewing          " + std::string(v.slewing ? "yes" : "no"),
      "State            " + (v.state.empty() ? std::string("-") : v.state),
      "Sidereal time    " + FormatHours(v.sidereal_time),
      "UTC              " + v.utc,
      "Age              " + Fixed(age_s, 1) + " s",
      problem,
  };
}

std::string ErrorText(const automation::ComError& error) {
  char number[16];
  // The cast to unsigned prints the bit pattern of a negative HRESULT, such as 0x80040400. That is
  // ten characters and a terminator, within the 16 of the buffer.
  std::snprintf(number, sizeof number, "0x%X", static_cast<unsigned>(error.hresult()));
  return "error " + std::string(number) + ": " + error.description();
}

// Reads, draws and waits in turn until the count is reached or Ctrl-C is seen. An error on the
// first refresh ends the command, since there is nothing to show yet; later ones are displayed and
// the loop goes on. A failed refresh counts towards the limit like any other.
int RunWatch(const StatusArguments& arguments, MountSession& session) {
  platform::Apartment& apartment = platform::Apartment::Current();
  platform::Clock& clock = apartment.clock();
  InterruptWatch interrupt;
  // Only the table uses cursor movement, so --json and redirected output get plain lines.
  const bool terminal = OutputIsTerminal() && !arguments.json;
  // Rounded rather than truncated, so a product a hair below a whole number does not lose a
  // millisecond; 0.5 s gives 500.
  const auto interval_ms = static_cast<std::int64_t>(std::llround(arguments.interval_s * 1000));
  std::optional<StatusValues> shown;
  std::int64_t read_at = 0;
  std::size_t drawn = 0;
  for (int refresh = 0; arguments.count == 0 || refresh < arguments.count; ++refresh) {
    std::string problem;
    try {
      shown = ReadStatus(session);
      read_at = clock.NowMs();
    } catch (const automation::ComError& error) {
      // The table stays with the last values, whose age then tells how
      // long the mount has not answered.
      if (!shown) throw;
      problem = ErrorText(error);
    }
    // Measured from the last successful read: one at 5000 ms and a failed refresh at 8200 ms give
    // 3.2 s. After a good read it is close to zero.
    const double age_s = static_cast<double>(clock.NowMs() - read_at) / 1000;
    if (terminal) {
      // After a drawing the cursor rests on the line below the table, so moving up by the number
      // of lines drawn lands on its first one.
      const auto lines = StatusTable(*shown, age_s, problem);
      // Back to the table's first line, then each line over the old one.
      if (drawn > 0) std::cout << "\x1b[" << drawn << "A";
      // The erase code clears what is left of a longer old line, for instance when "yes" becomes
      // "no".
      for (const std::string& line : lines) std::cout << "\r" << line << "\x1b[K\n";
      drawn = lines.size();
    } else if (arguments.json) {
      // The problem text is not part of the object; a failed refresh shows as repeated values with
      // a larger Age.
      std::cout << StatusJson(*shown, age_s) << "\n";
    } else {
      std::cout << StatusLine(*shown) << (problem.empty() ? "" : "  " + problem) << "\n";
    }
    // Flushed at each refresh, or a reader on a pipe would see nothing until the buffer filled.
    std::cout << std::flush;
    // Leaves before the wait, so the last refresh ends the command at once and with kExitOk.
    if (arguments.count != 0 && refresh + 1 == arguments.count) break;
    // Waits in slices so that Ctrl-C is noticed within about 100 ms even in a long interval; 250
    // ms is split into 100, 100 and 50. The interval runs from the end of one refresh to the start
    // of the next, so the time a read takes comes on top.
    for (std::int64_t waited = 0; waited < interval_ms && !interrupt.fired(); waited += 100) {
      apartment.WaitMilliseconds(std::min<std::int64_t>(100, interval_ms - waited));
    }
    // Checked only after drawing and waiting: a Ctrl-C during a read still lets that refresh be
    // shown.
    if (interrupt.fired()) return kExitInterrupted;
  }
  return kExitOk;
}

int RunStatus(const StatusArguments& arguments) {
  const auto session = OpenSession(arguments.mount);
  if (arguments.watch) return RunWatch(arguments, *session);
  const StatusValues values = ReadStatus(*session);
  // A single reading is printed right after it is made, so its age is given as 0.
  std::cout << (arguments.json ? StatusJson(values, 0) : StatusLine(values)) << '\n';
  return kExitOk;
}

}  // namespace

void AddStatusCommand(CLI::App& app) {
  // Shared with the callback, because the options write into these fields after this function has
  // returned.
  auto arguments = std::make_shared<StatusArguments>();
  CLI::App* command = app.add_subcommand(
      "status", "The position, pier side, slewing, state word, sidereal time and UTC");
  command->add_flag("--json", arguments->json, "As one JSON object (a line per refresh)");
  command->add_flag("-w,--watch", arguments->watch,
                    "Keep showing it: a table redrawn in place on a terminal, a line per refresh "
                    "otherwise, until Ctrl-C");
  // The lower bound keeps the interval at 100 ms or more, so the watch loop pauses between
  // refreshes.
  command->add_option("--interval", arguments->interval_s, "Seconds between refreshes")
      ->check(CLI::Range(0.1, 3600.0))
      ->capture_default_str();
  // Zero cannot be given here; it remains the default that means no limit.
  command->add_option("--count", arguments->count, "Stop after this many refreshes")
      ->check(CLI::PositiveNumber);
  AddMountOptions(*command, arguments->mount);
  command->footer(
      "The age is how old the values shown are; it grows while the mount does not answer.\n\n"
      "Examples:\n  torvik status\n  torvik status --json\n  torvik status --watch --interval 0.5\n"
      "  torvik status --alpaca http://192.168.1.20:11111 --watch\n\n" +
      std::string(kExitStatusHelp));
  command->callback([arguments] { RunCommand([&] { return RunStatus(*arguments); }); });
}

}  // namespace torvik::cli
