// The controller's site, read once per object, and its clock, read through
// the poll cache and converted to UTC with the controller's time zone; the
// local sidereal time follows from both.
#include <cmath>
#include <cstdio>

#include "automation/com_error.hpp"
#include "automation/runtime.hpp"
#include "diag/trace.hpp"
#include "driver/process_state.hpp"
#include "driver/telescope.hpp"
#include "link/reply.hpp"
#include "platform/apartment.hpp"
#include "platform/astro.hpp"

namespace torvik::driver {
namespace {

using automation::Mid;

// The controller writes a site angle as a hemisphere letter, degrees, "+"
// and minutes: E135+30, S33+52.
double SiteAngle(const std::string& field, char negative_letter) {
  const std::size_t plus = field.find('+');
  const int p = plus == std::string::npos ? 0 : static_cast<int>(plus) + 1;
  std::string text = Mid(field, 2, p - 2) + ":" + field.substr(static_cast<std::size_t>(p));
  if (field.front() == negative_letter) text.insert(0, "-");
  return Process().g_Util->DMSToDegrees(text);
}

// The time zone in whole hours for the clock conversion: halves go to the
// even neighbour.
double WholeZoneHours(double zone) {
  return std::nearbyint(zone);
}

// A piece of the clock text as a 16-bit number; one that is not a number
// is a type mismatch.
int ClockPiece(const std::string& text, int start, int length) {
  return automation::Variant(Mid(text, start, length)).ToInt16();
}

}  // namespace

double Telescope::NowMs() const {
  return static_cast<double>(platform::Apartment::Current().clock().NowMs());
}

bool Telescope::PollCached(double last_poll, bool valid, std::string_view source) {
  const std::int16_t interval = GetPollingInterval();
  const double now = NowMs();
  const int lifetime = interval * 100;
  if (lifetime < -32768 || lifetime > 32767) throw automation::RuntimeError(6);
  // The clock scale never wraps, so the age is right however long the
  // driver runs; a timestamp of 0 means no poll since the last disconnect.
  if (last_poll != 0 && now - last_poll < lifetime && !m_PollBusy && valid) {
    diag::DebugLog(source, "cached", automation::Variant());
    return true;
  }
  m_PollBusy = true;
  return false;
}

void Telescope::EndPoll(double& last_poll) {
  const double now = NowMs();
  m_PollBusy = false;
  last_poll = now;
}

void Telescope::PollPlace() {
  CheckConnected();
  if (m_PlaceValid) return;
  const std::string body = SendCommand("getplace", "");
  if (body.empty()) {
    m_Connected = false;
    return;
  }
  const std::string longitude = link::GetField(body, "longitude");
  m_SiteLongitude = longitude.empty() ? 0 : SiteAngle(longitude, 'W');
  const std::string latitude = link::GetField(body, "latitude");
  m_SiteLatitude = latitude.empty() ? 0 : SiteAngle(latitude, 'S');
  const std::string zone = link::GetField(body, "timezone");
  m_TimeZone = zone.empty() ? 0 : automation::Val(zone);
  m_PlaceValid = true;
}

double Telescope::GetSiteLatitude() {
  PollPlace();
  return m_SiteLatitude;
}

void Telescope::SetSiteLatitude(double value) {
  m_SiteLatitude = value;
  m_PlaceValid = false;
}

double Telescope::GetSiteLongitude() {
  PollPlace();
  return m_SiteLongitude;
}

void Telescope::SetSiteLongitude(double value) {
  m_SiteLongitude = value;
  m_PlaceValid = false;
}

double Telescope::SiteTimezone() {
  PollPlace();
  return m_TimeZone;
}

void Telescope::PollTime() {
  if (PollCached(m_LastTimePoll, m_TimeValid, "PollTime")) return;
  const std::string t = SendCommand("gettime", "time");
  if (!t.empty()) {
    const int year = ClockPiece(t, 1, 4);
    const int month = ClockPiece(t, 6, 2);
    const int day = ClockPiece(t, 9, 2);
    const int hour = ClockPiece(t, 12, 2);
    const int minute = ClockPiece(t, 15, 2);
    const int second = ClockPiece(t, 18, 2);
    const automation::Date local =
        automation::DateFromParts(year, month, day, hour, minute, second);
    m_UTCDate = local.days - WholeZoneHours(m_TimeZone) / 24;
    m_TimeValid = true;
  } else if (!m_TimeValid) {
    m_Connected = false;
  }
  EndPoll(m_LastTimePoll);
}

automation::Date Telescope::GetUTCDate() {
  PollTime();
  return automation::Date{m_UTCDate};
}

void Telescope::SetUTCDate(automation::Date value) {
  CheckConnected();
  const automation::DateParts local =
      automation::SplitDate(automation::Date{value.days + WholeZoneHours(m_TimeZone) / 24});
  char text[32];
  std::snprintf(text, sizeof text, "%04d+%02d+%02d+%02d+%02d+%02d", local.year, local.month,
                local.day, local.hour, local.minute, local.second);
  SendCommand(std::string("settime?time") + text, "");
}

double Telescope::SiderealTime() {
  const automation::DateParts utc = automation::SplitDate(GetUTCDate());
  const double Y = utc.year, M = utc.month, D = utc.day;
  const double h = utc.hour, m = utc.minute, s = utc.second;
  // Days from 1 January 2000, 12:00 UT; exact from March 1900 to February 2100.
  const double d = std::floor(275 * M / 9) +
                   (367 * Y - std::floor((std::floor((M + 9) / 12) + Y) * 7 / 4)) + D - 730531.5 +
                   ((m / 60 + h) + s / 3600) / 24;
  double theta = d * 360.98564736629 + 280.46061837;
  theta = theta + m_SiteLongitude;
  if (!std::isfinite(theta)) throw automation::RuntimeError(6);
  platform::range(theta, 360);
  return theta / 15;
}

}  // namespace torvik::driver
