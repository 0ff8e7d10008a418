// The controller's site, read once per object, and its clock, read through
// the poll cache and converted to UTC with the controller's time zone; the
// local sidereal time follows from both.
#include <cmath>
#include <cstdio>

#include "automation/com_error.hpp"
#include "automation/runtime.hpp"
#include "diag/error_constants.hpp"
#include "diag/raise_error.hpp"
#include "diag/trace.hpp"
#include "driver/mount_context.hpp"
#include "driver/telescope.hpp"
#include "link/reply.hpp"
#include "platform/apartment.hpp"
#include "platform/astro.hpp"

namespace torvik::driver {
namespace {

using automation::Mid;

// The controller writes a site angle as a hemisphere letter, degrees, "+"
// and minutes: E135+30, S33+52.
double SiteAngle(const platform::Util& util, const std::string& field, char negative_letter) {
  const std::size_t plus = field.find('+');
  const int p = plus == std::string::npos ? 0 : static_cast<int>(plus) + 1;
  std::string text = Mid(field, 2, p - 2) + ":" + field.substr(static_cast<std::size_t>(p));
  if (field.front() == negative_letter) text.insert(0, "-");
  return util.DMSToDegrees(text);
}

// The time zone in whole hours for the clock conversion: halves go to the
// even neighbour.
int ZoneHours(double zone) {
  const double hours = std::nearbyint(zone);
  // A zone that no hour count can hold overflows, as it always did.
  if (!(std::fabs(hours) <= 1e6)) throw automation::RuntimeError(6);
  return static_cast<int>(hours);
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

std::optional<double> Telescope::CacheStandsUntil(double last_poll, bool valid) const {
  const int lifetime = m_PollingInterval * 100;
  // The clock scale never wraps, so the age is right however long the
  // driver runs; a timestamp of 0 means no poll since the last disconnect.
  if (last_poll == 0 || !valid || lifetime <= 0 || lifetime > 32767) return std::nullopt;
  return last_poll + lifetime;
}

// A poll under way, for the calls that find the cache stale meanwhile.
struct Telescope::SharedPoll {
  std::uint64_t call = 0;  // the call that sent it
  bool done = false;
  std::exception_ptr error;
  platform::Waitlist waiters;
};

bool Telescope::PollCached(double last_poll, bool valid, std::string_view source,
                           std::shared_ptr<SharedPoll>& poll) {
  const std::int16_t interval = GetPollingInterval();
  const double now = NowMs();
  const int lifetime = interval * 100;
  if (lifetime < -32768 || lifetime > 32767) throw automation::RuntimeError(6);
  platform::Apartment& apartment = platform::Apartment::Current();
  const std::uint64_t me = apartment.CurrentCallId();
  // A poll within this call's own poll (the clock read of a status poll)
  // goes to the controller, and so does every poll after one that raised.
  const bool busy = m_PollBusy && (m_PollBusyCall == me || m_PollBusyCall == kPollLeftBusy);
  const std::optional<double> stands_until = CacheStandsUntil(last_poll, valid);
  if (stands_until && now < *stands_until && !busy) {
    diag::DebugLog(Diag(), source, "cached", automation::Variant());
    return true;
  }
  // Another call's poll is waiting for the controller: its answer is as
  // fresh as a second one would be, and the line stays short.
  if (!busy && poll && !poll->done && poll->call != me) {
    const std::shared_ptr<SharedPoll> shared = poll;
    while (!shared->done) apartment.WaitOn(shared->waiters);
    if (shared->error) std::rethrow_exception(shared->error);
    diag::DebugLog(Diag(), source, "shared", automation::Variant());
    return true;
  }
  m_PollBusy = true;
  m_PollBusyCall = me;
  poll = std::make_shared<SharedPoll>();
  poll->call = me;
  return false;
}

void Telescope::EndPoll(double& last_poll, std::shared_ptr<SharedPoll>& poll) {
  const double now = NowMs();
  m_PollBusy = false;
  last_poll = now;
  if (poll) {
    poll->done = true;
    platform::Apartment::Current().Wake(poll->waiters);
    poll.reset();
  }
}

void Telescope::FailPoll(std::shared_ptr<SharedPoll>& poll) {
  m_PollBusyCall = kPollLeftBusy;
  if (poll) {
    poll->done = true;
    poll->error = std::current_exception();
    platform::Apartment::Current().Wake(poll->waiters);
    poll.reset();
  }
}

std::string Telescope::ChangeSite(const std::string& setplace) {
  if (MountState() != "INIT") {
    CommandString("reset?reset", "GET");
    // A state read through the cache would be the one from before the
    // reset, never "INIT", and the site would silently not be sent.
    EndStatusCache();
  }
  std::string state = MountState();
  if (state != "INIT") return state;
  CommandString(setplace, "GET");
  // The site is read once per session; the next read must see the new one.
  m_PlaceValid = false;
  return state;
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
  m_SiteLongitude = longitude.empty() ? 0 : SiteAngle(*State().g_Util, longitude, 'W');
  const std::string latitude = link::GetField(body, "latitude");
  m_SiteLatitude = latitude.empty() ? 0 : SiteAngle(*State().g_Util, latitude, 'S');
  const std::string zone = link::GetField(body, "timezone");
  m_TimeZone = zone.empty() ? 0 : automation::Val(zone);
  m_PlaceValid = true;
}

double Telescope::GetSiteLatitude() {
  PollPlace();
  return m_SiteLatitude;
}

// The site lives in the controller and the next site read would undo a
// value stored here, so a write is refused rather than reported as done;
// a value no site can have is refused as such first.
void Telescope::SetSiteLatitude(double value) {
  if (!(value >= -90 && value <= 90)) {
    diag::RaiseInvalidValue(Diag(), diag::member_text::SiteLatitudeLet,
                            automation::Variant(value).ToString());
    return;
  }
  diag::RaiseError(Diag(), diag::ErrNotImplemented, diag::ErrorSource,
                   diag::MsgSiteLatitudeInController);
}

double Telescope::GetSiteLongitude() {
  PollPlace();
  return m_SiteLongitude;
}

void Telescope::SetSiteLongitude(double value) {
  if (!(value >= -180 && value <= 180)) {
    diag::RaiseInvalidValue(Diag(), diag::member_text::SiteLongitudeLet,
                            automation::Variant(value).ToString());
    return;
  }
  diag::RaiseError(Diag(), diag::ErrNotImplemented, diag::ErrorSource,
                   diag::MsgSiteLongitudeInController);
}

double Telescope::SiteTimezone() {
  PollPlace();
  return m_TimeZone;
}

void Telescope::PollTime() {
  if (PollCached(m_LastTimePoll, m_TimeValid, "PollTime", m_TimePoll)) return;
  try {
    ReadTime();
  } catch (...) {
    FailPoll(m_TimePoll);
    throw;
  }
  EndPoll(m_LastTimePoll, m_TimePoll);
}

void Telescope::ReadTime() {
  const std::string t = SendCommand("gettime", "time");
  if (!t.empty()) {
    const int year = ClockPiece(t, 1, 4);
    const int month = ClockPiece(t, 6, 2);
    const int day = ClockPiece(t, 9, 2);
    const int hour = ClockPiece(t, 12, 2);
    const int minute = ClockPiece(t, 15, 2);
    const int second = ClockPiece(t, 18, 2);
    // The zone is taken off on the time line, in whole seconds: a day
    // count shifted by a fraction of a day lands beside the second.
    m_UTCDate =
        automation::DateFromParts(year, month, day, hour - ZoneHours(m_TimeZone), minute, second)
            .days;
    m_TimeValid = true;
  } else if (!m_TimeValid) {
    m_Connected = false;
  }
}

automation::Date Telescope::GetUTCDate() {
  PollTime();
  return automation::Date{m_UTCDate};
}

void Telescope::SetUTCDate(automation::Date value) {
  CheckConnected();
  // The zone is added on the time line, not to the day count: before
  // 30 December 1899 the fraction of a date counts forward from a day that
  // counts backward, and adding to it would move the time the wrong way.
  const automation::DateParts utc = automation::SplitDate(value);
  const automation::DateParts local = automation::SplitDate(automation::DateFromParts(
      utc.year, utc.month, utc.day, utc.hour + ZoneHours(m_TimeZone), utc.minute, utc.second));
  char text[32];
  std::snprintf(text, sizeof text, "%04d+%02d+%02d+%02d+%02d+%02d", local.year, local.month,
                local.day, local.hour, local.minute, local.second);
  SendCommand(std::string("settime?time") + text, "");
  // The clock read before no longer stands; the next read asks again.
  m_LastTimePoll = 0;
}

double Telescope::SiderealTime() {
  return SiderealTimeAt(GetUTCDate());
}

double Telescope::SiderealTimeAt(automation::Date date) const {
  const automation::DateParts utc = automation::SplitDate(date);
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
