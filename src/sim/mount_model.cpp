/*
 * Answers controller commands by name and computes the mount's position from elapsed clock time
 * instead of stepping it. Handle splits the command at "?", finds its handler in kCommands and
 * runs it under the mutex with one clock reading. The state is a resting position, at most one
 * slew, guide travel banked during that slew and a start time per held direction; PositionAt
 * combines them without changing any. Code that changes a motion calls Settle first, so that
 * travel up to now is counted once and under the old conditions.
 */
#include "sim/mount_model.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>
#include <vector>

namespace torvik::sim {
namespace {

using Pair = std::pair<std::string_view, std::string_view>;

// Result lies in [0, 24). fmod keeps the sign, so -1 gives -1 and then 23.
double WrapHours(double hours) {
  double wrapped = std::fmod(hours, 24.0);
  if (wrapped < 0.0) wrapped += 24.0;
  // A tiny negative such as -1e-17 plus 24 rounds to exactly 24.0, which has to read as 0.
  return wrapped >= 24.0 ? 0.0 : wrapped;
}

// Signed hours from one RA to another, the short way round.
double ShortestHours(double from, double to) {
  // From 23 h to 1 h the difference -22 wraps to 2, so +2; from 1 h to 23 h it is 22, so -2.
  // Exactly 12 stays positive.
  const double ahead = WrapHours(to - from);
  return ahead > 12.0 ? ahead - 24.0 : ahead;
}

// Integer division truncates toward zero; this rounds down instead, so -1500 by 1000 gives -2, not
// -1. The divisor must be positive.
std::int64_t FloorDiv(std::int64_t value, std::int64_t divisor) {
  const std::int64_t quotient = value / divisor;
  return (value % divisor != 0 && value < 0) ? quotient - 1 : quotient;
}

// "a=1&b=2" as its pairs, in order. Every part needs an "=" and a key, and no
// key may come twice: a device reading a query by key could not tell which
// of two values was meant.
std::optional<std::vector<Pair>> SplitQuery(std::string_view query) {
  std::vector<Pair> pairs;
  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view part = query.substr(0, amp);
    const std::size_t equals = part.find('=');
    // An empty query, a trailing "&" or a doubled one leaves an empty part, which fails here too.
    // Only the first "=" splits, so a value may hold more of them.
    if (equals == std::string_view::npos || equals == 0) return std::nullopt;
    const std::string_view key = part.substr(0, equals);
    for (const auto& pair : pairs) {
      if (pair.first == key) return std::nullopt;
    }
    pairs.emplace_back(key, part.substr(equals + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return pairs;
}

// The values of exactly these keys, in the order asked for; no others allowed.
template <std::size_t N>
std::optional<std::array<std::string_view, N>> TakeFields(
    std::optional<std::string_view> query, const std::array<std::string_view, N>& keys) {
  if (!query) return std::nullopt;
  const auto pairs = SplitQuery(*query);
  // Keys are unique after SplitQuery, so N pairs among which all N keys are found leave no room
  // for an extra one.
  if (!pairs || pairs->size() != N) return std::nullopt;
  std::array<std::string_view, N> values;
  for (std::size_t i = 0; i < N; ++i) {
    const auto found = std::find_if(pairs->begin(), pairs->end(),
                                    [&](const Pair& pair) { return pair.first == keys[i]; });
    if (found == pairs->end()) return std::nullopt;
    values[i] = found->second;
  }
  return values;
}

}  // namespace

// Names are matched exactly, case included. A new command also needs the array size raised, here
// and in the header.
const std::array<MountModel::Command, 14> MountModel::kCommands{{
    {"start", &MountModel::Start},
    {"version", &MountModel::Version},
    {"getstatus", &MountModel::GetStatus},
    {"getplace", &MountModel::GetPlace},
    {"gettime", &MountModel::GetTime},
    {"settime", &MountModel::SetTime},
    {"gotoradec", &MountModel::GotoRaDec},
    {"align", &MountModel::Align},
    {"stop", &MountModel::Stop},
    {"home", &MountModel::Home},
    {"setspeed", &MountModel::SetSpeed},
    {"move", &MountModel::Move},
    {"reset", &MountModel::Reset},
    {"setplace", &MountModel::SetPlace},
}};

MountModel::MountModel(const MountSettings& settings, platform::Clock& clock)
    : clock_(clock),
      slew_rate_deg_per_s_(settings.slew_rate_deg_per_s),
      firmware_version_(settings.firmware_version) {
  // isfinite turns away NaN and infinity; at a rate of zero a slew would never arrive.
  if (!(std::isfinite(slew_rate_deg_per_s_) && slew_rate_deg_per_s_ > 0.0)) {
    throw std::invalid_argument("slew rate must be a positive number of degrees per second");
  }
  const auto longitude = ParseLongitude(settings.longitude);
  if (!longitude) throw std::invalid_argument("longitude must read like E135+30");
  const auto latitude = ParseLatitude(settings.latitude);
  if (!latitude) throw std::invalid_argument("latitude must read like N35+40");
  const auto timezone = ParseTimezone(settings.timezone);
  if (!timezone) throw std::invalid_argument("time zone must be hours from -12 to 14");
  // Written as negated ranges so that NaN, for which every comparison is false, is refused as
  // well.
  if (!(settings.ra_hours >= 0.0 && settings.ra_hours < 24.0) ||
      !(settings.dec_degrees >= -90.0 && settings.dec_degrees <= 90.0)) {
    throw std::invalid_argument("start position must be RA 0 to 24 h and DEC -90 to +90");
  }
  longitude_ = *longitude;
  latitude_ = *latitude;
  timezone_hours_ = *timezone;
  position_ = {settings.ra_hours, settings.dec_degrees};
  // Pairs with clock_base_: controller time is that base plus the time elapsed since this reading.
  clock_base_ms_ = clock_.NowMs();
  if (settings.controller_time) {
    clock_base_ = *settings.controller_time;
  } else {
    // A controller's battery clock shows local time; the offset is applied
    // exactly (5.5 h is 5 h 30 min), whatever a reader of it rounds.
    const auto utc = std::chrono::floor<std::chrono::seconds>(clock_.WallNow());
    const std::chrono::seconds offset{std::llround(timezone_hours_ * 3600.0)};
    clock_base_ = std::chrono::local_seconds{utc.time_since_epoch() + offset};
  }
}

MountReply MountModel::Handle(std::string_view command) {
  const std::size_t question = command.find('?');
  const std::string_view name = command.substr(0, question);
  Arguments arguments;
  // "start" and "start?" differ: the second carries an empty argument rather than none, and Start
  // refuses it.
  if (question != std::string_view::npos) arguments = command.substr(question + 1);
  for (const Command& entry : kCommands) {
    if (entry.name != name) continue;
    std::lock_guard lock(mutex_);
    // The clock is read with the lock already held, so commands get their times in the order in
    // which they run.
    return (this->*entry.handler)(arguments, clock_.NowMs());
  }
  return MountReply::Refused(kUnknownCommand);
}

MountSnapshot MountModel::Snapshot() const {
  std::lock_guard lock(mutex_);
  const std::int64_t now = clock_.NowMs();
  const Position position = PositionAt(now);
  MountSnapshot snapshot;
  snapshot.state = state_;
  snapshot.ra_hours = position.ra_hours;
  snapshot.dec_degrees = position.dec_degrees;
  // Only Settle or a command clears slew_, and a snapshot does neither, so a slew that has already
  // arrived may still be stored.
  snapshot.slewing = slew_ && !Arrived(*slew_, now);
  snapshot.longitude = FormatLongitude(longitude_);
  snapshot.latitude = FormatLatitude(latitude_);
  snapshot.timezone = FormatTimezone(timezone_hours_);
  snapshot.controller_time = ControllerTimeAt(now);
  snapshot.guide_speed = guide_speed_;
  for (std::size_t i = 0; i < held_since_ms_.size(); ++i) {
    snapshot.held[i] = held_since_ms_[i].has_value();
  }
  snapshot.firmware_version = firmware_version_;
  return snapshot;
}

void MountModel::SetFirmwareVersion(std::string version) {
  std::lock_guard lock(mutex_);
  firmware_version_ = std::move(version);
}

MountReply MountModel::Start(Arguments arguments, std::int64_t) {
  if (arguments) return MountReply::Refused(kBadArgument);
  // Outside INIT the command changes nothing and still answers OK.
  if (InInit()) state_ = kWorkingState;
  return MountReply::Ok();
}

MountReply MountModel::Version(Arguments arguments, std::int64_t) {
  if (arguments) return MountReply::Refused(kBadArgument);
  return MountReply::Fields({{"version", firmware_version_}});
}

MountReply MountModel::GetStatus(Arguments arguments, std::int64_t now_ms) {
  if (arguments) return MountReply::Refused(kBadArgument);
  // Drops a slew that has arrived; without this GOTO would go on reading 1 after the mount got
  // there.
  Settle(now_ms);
  const Position position = PositionAt(now_ms);
  return MountReply::Fields({{"RA", FormatRightAscension(position.ra_hours)},
                             {"DEC", FormatDeclination(position.dec_degrees)},
                             {"GOTO", slew_ ? "1" : "0"},
                             {"STATE", state_}});
}

MountReply MountModel::GetPlace(Arguments arguments, std::int64_t) {
  if (arguments) return MountReply::Refused(kBadArgument);
  return MountReply::Fields({{"longitude", FormatLongitude(longitude_)},
                             {"latitude", FormatLatitude(latitude_)},
                             {"timezone", FormatTimezone(timezone_hours_)}});
}

MountReply MountModel::GetTime(Arguments arguments, std::int64_t now_ms) {
  if (arguments) return MountReply::Refused(kBadArgument);
  return MountReply::Fields({{"time", FormatControllerTime(ControllerTimeAt(now_ms))}});
}

MountReply MountModel::SetTime(Arguments arguments, std::int64_t now_ms) {
  // The date follows "time" directly, with no "=".
  constexpr std::string_view kPrefix = "time";
  if (!arguments || !arguments->starts_with(kPrefix)) return MountReply::Refused(kBadArgument);
  const auto time = ParseControllerTime(arguments->substr(kPrefix.size()));
  if (!time) return MountReply::Refused(kBadArgument);
  // Both halves of the base move together. Changing only one would shift the clock by the time
  // since the last setting.
  clock_base_ = *time;
  clock_base_ms_ = now_ms;
  return MountReply::Ok();
}

// "RA=..&DEC=.." as gotos and syncs take it.
std::optional<MountModel::Position> MountModel::ParseCoordinates(Arguments arguments) {
  // The query may give the two keys in either order; the values come back as RA, then DEC.
  const auto fields = TakeFields<2>(arguments, {"RA", "DEC"});
  if (!fields) return std::nullopt;
  const auto ra = ParseRightAscension((*fields)[0]);
  const auto dec = ParseDeclination((*fields)[1]);
  if (!ra || !dec) return std::nullopt;
  return Position{*ra, *dec};
}

MountReply MountModel::GotoRaDec(Arguments arguments, std::int64_t now_ms) {
  const auto target = ParseCoordinates(arguments);
  if (!target) return MountReply::Refused(kBadArgument);
  if (InInit()) return MountReply::Refused(kWrongMode);
  // A slew already under way is replaced, and the new one starts from where the mount is now.
  StartSlew(*target, now_ms);
  return MountReply::Ok();
}

MountReply MountModel::Align(Arguments arguments, std::int64_t now_ms) {
  const auto target = ParseCoordinates(arguments);
  if (!target) return MountReply::Refused(kBadArgument);
  if (InInit()) return MountReply::Refused(kWrongMode);
  // A sync redefines where the mount points; a slew under way has no
  // meaningful goal after that, so it ends.
  Settle(now_ms);
  // The Settle above restarted every held direction at now_ms, so guide travel from before the
  // sync is not added to the new position. The direction stays held and moves on from there.
  slew_.reset();
  guide_during_slew_ = {};
  position_ = *target;
  return MountReply::Ok();
}

MountReply MountModel::Stop(Arguments arguments, std::int64_t now_ms) {
  if (arguments) return MountReply::Refused(kBadArgument);
  // Restarts the held directions at now_ms before EndSlew stores the position; otherwise their
  // travel would be in that position and be added again later. They stay held after the stop.
  Settle(now_ms);
  EndSlew(now_ms);
  return MountReply::Ok();
}

MountReply MountModel::Home(Arguments arguments, std::int64_t now_ms) {
  if (arguments != "home") return MountReply::Refused(kBadArgument);
  if (InInit()) return MountReply::Refused(kWrongMode);
  Settle(now_ms);
  const double pole = latitude_.hemisphere == 'S' ? -90.0 : 90.0;
  // The target keeps the current RA, so only DEC travels.
  StartSlew({PositionAt(now_ms).ra_hours, pole}, now_ms);
  return MountReply::Ok();
}

MountReply MountModel::SetSpeed(Arguments arguments, std::int64_t now_ms) {
  const auto fields = TakeFields<1>(arguments, {"speed"});
  if (!fields) return MountReply::Refused(kBadArgument);
  const std::string_view index = (*fields)[0];
  // One digit from 0 to 7, which keeps guide_speed_ a valid index into kGuideSpeedMultiples.
  if (index.size() != 1 || index[0] < '0' || index[0] > '7')
    return MountReply::Refused(kBadArgument);
  // Travel held so far was at the old speed.
  Settle(now_ms);
  guide_speed_ = index[0] - '0';
  return MountReply::Ok();
}

MountReply MountModel::Move(Arguments arguments, std::int64_t now_ms) {
  if (!arguments) return MountReply::Refused(kBadArgument);
  const auto pairs = SplitQuery(*arguments);
  if (!pairs) return MountReply::Refused(kBadArgument);
  // Changes are collected first and applied only once every pair has passed, so a bad pair leaves
  // all directions as they were.
  std::vector<std::pair<std::size_t, bool>> changes;
  for (const auto& [key, value] : *pairs) {
    const auto found = std::find(kDirectionNames.begin(), kDirectionNames.end(), key);
    if (found == kDirectionNames.end() || (value != "0" && value != "1")) {
      return MountReply::Refused(kBadArgument);
    }
    changes.emplace_back(static_cast<std::size_t>(found - kDirectionNames.begin()), value == "1");
  }
  // Has to come before a release, since clearing a start time discards the travel not yet folded
  // in. North held for 10 s at index 0 is 2 * 0.004178 * 10 = 0.08356 degrees.
  Settle(now_ms);
  for (const auto& [direction, hold] : changes) {
    auto& since = held_since_ms_[direction];
    if (hold && !since) since = now_ms;
    if (!hold) since.reset();
  }
  return MountReply::Ok();
}

MountReply MountModel::Reset(Arguments arguments, std::int64_t now_ms) {
  if (arguments != "reset") return MountReply::Refused(kBadArgument);
  BackToInit(now_ms);
  return MountReply::Ok();
}

void MountModel::PowerOn() {
  std::lock_guard lock(mutex_);
  BackToInit(clock_.NowMs());
}

// The mount stops where it is, every held direction is let go.
void MountModel::BackToInit(std::int64_t now_ms) {
  // Order matters: held travel is folded in, then the slew is frozen where it stands, and only
  // then are the start times cleared.
  Settle(now_ms);
  EndSlew(now_ms);
  held_since_ms_ = {};
  state_ = kInitState;
}

MountReply MountModel::SetPlace(Arguments arguments, std::int64_t) {
  const auto fields = TakeFields<3>(arguments, {"longitude", "latitude", "timezone"});
  if (!fields) return MountReply::Refused(kBadArgument);
  const auto longitude = ParseLongitude((*fields)[0]);
  const auto latitude = ParseLatitude((*fields)[1]);
  const auto timezone = ParseTimezone((*fields)[2]);
  if (!longitude || !latitude || !timezone) return MountReply::Refused(kBadArgument);
  // All three values are parsed before this check and stored after it, so a refusal leaves the
  // site whole. A new time zone does not shift the controller's clock.
  if (!InInit()) return MountReply::Refused(kWrongMode);
  longitude_ = *longitude;
  latitude_ = *latitude;
  timezone_hours_ = *timezone;
  return MountReply::Ok();
}

// A second call with the same now_ms changes nothing, because the held directions then have no
// travel left. That lets Home settle and StartSlew settle again.
void MountModel::Settle(std::int64_t now_ms) {
  if (slew_ && Arrived(*slew_, now_ms)) {
    position_ = slew_->to;
    slew_.reset();
    // Guide travel during the slew applies from the slew's goal on.
    const Offset during = std::exchange(guide_during_slew_, {});
    // RA travel is kept in degrees and the position in hours, 15 degrees to the hour.
    position_.ra_hours = WrapHours(position_.ra_hours + during.ra_degrees / 15.0);
    position_.dec_degrees = std::clamp(position_.dec_degrees + during.dec_degrees, -90.0, 90.0);
  }
  // Measured before the start times move to now_ms, or the travel would come out as zero.
  const Offset travel = HeldTravel(now_ms);
  for (auto& since : held_since_ms_) {
    if (since) since = now_ms;
  }
  if (slew_) {
    // The slew's path is computed from its fixed start and goal, so guide travel is banked beside
    // it until it arrives or ends.
    guide_during_slew_.ra_degrees += travel.ra_degrees;
    guide_during_slew_.dec_degrees += travel.dec_degrees;
  } else {
    position_.ra_hours = WrapHours(position_.ra_hours + travel.ra_degrees / 15.0);
    position_.dec_degrees = std::clamp(position_.dec_degrees + travel.dec_degrees, -90.0, 90.0);
  }
}

void MountModel::StartSlew(Position target, std::int64_t now_ms) {
  Settle(now_ms);
  const Position from = PositionAt(now_ms);
  // From RA 23 h to 1 h the travel is +2 h, or 30 degrees; both axes are kept in degrees because
  // they share one slew rate.
  slew_ = Slew{from, target, ShortestHours(from.ra_hours, target.ra_hours) * 15.0,
               target.dec_degrees - from.dec_degrees, now_ms};
  // The starting point already includes travel banked during a replaced slew; keeping it would
  // count it twice.
  guide_during_slew_ = {};
}

// Callers run Settle with the same now_ms first, so no held travel is left to be counted again.
void MountModel::EndSlew(std::int64_t now_ms) {
  if (!slew_) return;
  // Read while slew_ and the banked travel are still set, since PositionAt needs both.
  position_ = PositionAt(now_ms);
  slew_.reset();
  guide_during_slew_ = {};
}

// Reads only, so Snapshot can use it from a const method. Travel held since the last Settle is
// added on top of what is stored.
MountModel::Position MountModel::PositionAt(std::int64_t now_ms) const {
  Position position = slew_ ? SlewPositionAt(*slew_, now_ms) : position_;
  Offset travel = HeldTravel(now_ms);
  if (slew_) {
    travel.ra_degrees += guide_during_slew_.ra_degrees;
    travel.dec_degrees += guide_during_slew_.dec_degrees;
  }
  position.ra_hours = WrapHours(position.ra_hours + travel.ra_degrees / 15.0);
  position.dec_degrees = std::clamp(position.dec_degrees + travel.dec_degrees, -90.0, 90.0);
  return position;
}

MountModel::Position MountModel::SlewPositionAt(const Slew& slew, std::int64_t now_ms) const {
  // Returns the goal itself, so rounding along the way never shows in the final position.
  if (Arrived(slew, now_ms)) return slew.to;
  const double travel = slew_rate_deg_per_s_ * static_cast<double>(now_ms - slew.start_ms) / 1000.0;
  const auto advance = [travel](double total) {
    // Caps each axis at its own total and gives it the direction's sign. At 4 degrees per second,
    // after 5 s, totals of 30 and -10 give 20 and -10: DEC is done while RA goes on until 7.5 s.
    return std::copysign(std::min(std::fabs(total), travel), total);
  };
  return {WrapHours(slew.from.ra_hours + advance(slew.ra_travel_degrees) / 15.0),
          slew.from.dec_degrees + advance(slew.dec_travel_degrees)};
}

// Uses the same travel formula as SlewPositionAt, so the two have to change together. A goto to
// the current position has arrived at once.
bool MountModel::Arrived(const Slew& slew, std::int64_t now_ms) const {
  const double travel = slew_rate_deg_per_s_ * static_cast<double>(now_ms - slew.start_ms) / 1000.0;
  return travel >= std::fabs(slew.ra_travel_degrees) &&
         travel >= std::fabs(slew.dec_travel_degrees);
}

// Counts from each direction's start time, which Settle moves forward. The present guide rate is
// applied to that whole span, which is why SetSpeed settles before changing it. Opposite
// directions held together cancel out.
MountModel::Offset MountModel::HeldTravel(std::int64_t now_ms) const {
  Offset travel;
  const double rate = GuideRateDegPerS();
  const auto held_for = [&](Direction direction) {
    const auto& since = held_since_ms_[static_cast<std::size_t>(direction)];
    return since ? rate * static_cast<double>(now_ms - *since) / 1000.0 : 0.0;
  };
  travel.dec_degrees = held_for(Direction::North) - held_for(Direction::South);
  travel.ra_degrees = held_for(Direction::East) - held_for(Direction::West);
  return travel;
}

double MountModel::GuideRateDegPerS() const {
  // Index 0 gives 2 * 0.004178 = 0.008356 degrees per second.
  return kGuideSpeedMultiples[static_cast<std::size_t>(guide_speed_)] * kSiderealRateDegPerS;
}

std::chrono::local_seconds MountModel::ControllerTimeAt(std::int64_t now_ms) const {
  // Whole seconds only: 1999 ms after the base adds 1 s. Flooring keeps the steps even if the
  // clock reads earlier than the base, where -1 ms gives -1 s.
  return clock_base_ + std::chrono::seconds{FloorDiv(now_ms - clock_base_ms_, 1000)};
}

}  // namespace torvik::sim
