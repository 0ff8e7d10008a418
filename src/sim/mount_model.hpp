// The simulated hand controller and mount behind the HTTP front: the state
// word, the site, the controller's clock, the position, goto slews, homing,
// syncs and guide moves. Nothing here moves by itself: every reading is
// computed from the Clock (time elapsed since a motion began), so a test
// advances a ManualClock and then asks.
//
// Rules, as the controller keeps them:
//   - "INIT" at power-on and after "reset?reset"; "start" leaves it for "SCOPE".
//   - "setplace" only in INIT; "gotoradec", "align" and "home?home" only outside it.
//   - Tracking is equatorial at the sidereal rate, so RA and DEC stay where
//     they are unless a slew, a sync or a guide move changes them.
//   - A goto drives both axes at the slew rate at once; each axis stops when it
//     arrives, and "GOTO" reads 1 until the slower one has. RA takes the short
//     way round. "stop" leaves the mount where the slew had brought it.
//   - Home is the pole of the site's hemisphere (DEC +90, or -90 for a southern
//     latitude) at the current RA, reached by an ordinary slew.
//   - A guide direction held between "move?dir=1" and "move?dir=0" moves the
//     mount at the guide speed chosen by "setspeed"; north raises DEC, east
//     raises RA. DEC stops at the poles.
//   - "reset?reset" ends every motion and returns to INIT; site, clock,
//     position and guide speed are kept. So does a power cycle.
// Arguments are checked before the state word, so a malformed goto in INIT is
// refused as malformed.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.hpp"
#include "sim/controller_text.hpp"
#include "sim/mount_reply.hpp"

namespace torvik::sim {

struct MountSettings {
  std::string firmware_version = "1.3";
  double slew_rate_deg_per_s = 4.0;
  std::string longitude = "E135+30";
  std::string latitude = "N35+40";
  std::string timezone = "9";
  // Controller local time at start-up; unset: the clock's wall time in the
  // site's time zone.
  std::optional<std::chrono::local_seconds> controller_time;
  // Where the mount points at power-on.
  double ra_hours = 0.0;
  double dec_degrees = 0.0;
};

enum class Direction { North, South, East, West };
inline constexpr std::array<std::string_view, 4> kDirectionNames{"north", "south", "east", "west"};

inline constexpr std::string_view kInitState = "INIT";
inline constexpr std::string_view kWorkingState = "SCOPE";

// Guide speeds by "setspeed" index, in multiples of the sidereal rate.
inline constexpr std::array<int, 8> kGuideSpeedMultiples{2, 12, 24, 48, 96, 192, 384, 768};
inline constexpr double kSiderealRateDegPerS = 0.004178;

struct MountSnapshot {
  std::string state;
  double ra_hours = 0.0;
  double dec_degrees = 0.0;
  bool slewing = false;
  std::string longitude;
  std::string latitude;
  std::string timezone;
  std::chrono::local_seconds controller_time{};
  int guide_speed = 0;
  std::array<bool, 4> held{};  // by Direction
  std::string firmware_version;

  bool Held(Direction direction) const { return held[static_cast<std::size_t>(direction)]; }
};

// Thread-safe: the server thread runs commands while a test reads snapshots.
class MountModel {
 public:
  // Throws std::invalid_argument for settings the controller could not hold.
  MountModel(const MountSettings& settings, platform::Clock& clock);

  // Runs one command: the request target after its first "/", exactly as
  // received.
  MountReply Handle(std::string_view command);

  MountSnapshot Snapshot() const;
  void SetFirmwareVersion(std::string version);
  // The controller starting up again: as "reset?reset" leaves it.
  void PowerOn();

 private:
  struct Position {
    double ra_hours = 0.0;
    double dec_degrees = 0.0;
  };
  // Guide travel not yet folded into the position, in degrees on each axis.
  struct Offset {
    double ra_degrees = 0.0;
    double dec_degrees = 0.0;
  };
  struct Slew {
    Position from;
    Position to;
    double ra_travel_degrees = 0.0;  // signed, the short way round
    double dec_travel_degrees = 0.0;
    std::int64_t start_ms = 0;
  };
  using Arguments = std::optional<std::string_view>;  // the text after "?", if any
  using Handler = MountReply (MountModel::*)(Arguments, std::int64_t now_ms);
  struct Command {
    std::string_view name;
    Handler handler;
  };
  static const std::array<Command, 14> kCommands;

  MountReply Start(Arguments arguments, std::int64_t now_ms);
  MountReply Version(Arguments arguments, std::int64_t now_ms);
  MountReply GetStatus(Arguments arguments, std::int64_t now_ms);
  MountReply GetPlace(Arguments arguments, std::int64_t now_ms);
  MountReply GetTime(Arguments arguments, std::int64_t now_ms);
  MountReply SetTime(Arguments arguments, std::int64_t now_ms);
  static std::optional<Position> ParseCoordinates(Arguments arguments);
  MountReply GotoRaDec(Arguments arguments, std::int64_t now_ms);
  MountReply Align(Arguments arguments, std::int64_t now_ms);
  MountReply Stop(Arguments arguments, std::int64_t now_ms);
  MountReply Home(Arguments arguments, std::int64_t now_ms);
  MountReply SetSpeed(Arguments arguments, std::int64_t now_ms);
  MountReply Move(Arguments arguments, std::int64_t now_ms);
  MountReply Reset(Arguments arguments, std::int64_t now_ms);
  MountReply SetPlace(Arguments arguments, std::int64_t now_ms);
  void BackToInit(std::int64_t now_ms);

  // Brings the stored position up to now: ends an arrived slew and folds held
  // guide travel in, so that later changes start from where the mount is.
  void Settle(std::int64_t now_ms);
  void StartSlew(Position target, std::int64_t now_ms);
  void EndSlew(std::int64_t now_ms);
  Position PositionAt(std::int64_t now_ms) const;
  Position SlewPositionAt(const Slew& slew, std::int64_t now_ms) const;
  bool Arrived(const Slew& slew, std::int64_t now_ms) const;
  Offset HeldTravel(std::int64_t now_ms) const;
  double GuideRateDegPerS() const;
  std::chrono::local_seconds ControllerTimeAt(std::int64_t now_ms) const;
  bool InInit() const { return state_ == kInitState; }

  platform::Clock& clock_;
  const double slew_rate_deg_per_s_;

  mutable std::mutex mutex_;
  std::string firmware_version_;
  std::string state_{kInitState};
  SiteAngle longitude_;
  SiteAngle latitude_;
  double timezone_hours_ = 0.0;
  std::chrono::local_seconds clock_base_{};  // controller time at clock_base_ms_
  std::int64_t clock_base_ms_ = 0;
  Position position_;         // where the mount rests when no slew runs
  std::optional<Slew> slew_;  // the goto or homing run, until settled
  Offset guide_during_slew_;  // guide travel while a slew runs
  int guide_speed_ = 0;
  std::array<std::optional<std::int64_t>, 4> held_since_ms_{};  // by Direction
};

}  // namespace torvik::sim
