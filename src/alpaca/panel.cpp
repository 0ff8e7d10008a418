/*
 * Runs a telescope's browser panel: its readings, its commands, the data for its sky chart, and
 * the HTML of the panel and home pages. State hands out cached readings and, when they are due,
 * renews them through Refresh, which does its driver calls in one task on the call gate. Find, Sky
 * and the horizon check work from that cache. Act turns the page's JSON into device API requests
 * through Put, while HandPad reaches the driver object through the gate; both then mark the cache
 * stale. mutex_ guards the cache and is released before each co_await.
 */
#include "alpaca/panel.hpp"

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <charconv>
#include <cmath>
#include <numbers>
#include <utility>
#include <vector>

#include "alpaca/errors.hpp"
#include "alpaca/unique_id.hpp"
#include "automation/dispatch.hpp"
#include "platform/astro.hpp"
#include "platform/sexagesimal.hpp"

namespace torvik::alpaca {

namespace json = boost::json;
namespace asio = boost::asio;
namespace http = boost::beast::http;

// ---- The panel -----------------------------------------------------------------

namespace {

// Degrees times this are radians; radians divided by it are degrees again.
constexpr double kRadians = std::numbers::pi / 180.0;

// What the page shows, by the member that answers it.
constexpr std::pair<std::string_view, std::string_view> kReadings[] = {
    {"ra", "rightascension"},
    {"dec", "declination"},
    {"alt", "altitude"},
    {"az", "azimuth"},
    {"lst", "siderealtime"},
    {"pier", "sideofpier"},
    {"slewing", "slewing"},
    {"tracking", "tracking"},
    {"at_home", "athome"},
    {"pulse_guiding", "ispulseguiding"},
    {"target_ra", "targetrightascension"},
    {"target_dec", "targetdeclination"},
    {"utc", "utcdate"},
    {"latitude", "sitelatitude"},
    {"longitude", "sitelongitude"},
    {"guide_rate", "guideratedeclination"},
};

// The altitude of a place of date, in degrees.
double AltitudeOf(double ra_hours, double dec_degrees, double lst_hours, double latitude_degrees) {
  // The hour angle is sidereal time less right ascension, and an hour of it is 15 degrees: at
  // sidereal time 6 h a star at 4 h has 2 h, or 30 degrees. The azimuth is dropped; a negative
  // result is below the horizon.
  double altitude = 0;
  double azimuth = 0;
  platform::hadec_aa(latitude_degrees * kRadians, (lst_hours - ra_hours) * 15 * kRadians,
                     dec_degrees * kRadians, altitude, azimuth);
  return altitude / kRadians;
}

// The same "ok" and "message" fields as an answer from Put, but without an error number, since no
// driver gave one.
json::object Declined(std::string message) {
  return {{"ok", false}, {"message", std::move(message)}};
}

// to_chars writes the shortest text that reads back as the same double, with a point as decimal
// mark in any locale, as the form bodies in Act need it. 32 characters hold any double in that
// form.
std::string Number(double value) {
  char text[32];
  const auto [end, error] = std::to_chars(text, text + sizeof text, value);
  return error == std::errc() ? std::string(text, end) : "0";
}

}  // namespace

MountPanel::MountPanel(std::size_t device_number, TelescopeDevice& device, CallGate& gate)
    : device_number_(device_number),
      device_(device),
      gate_(gate),
      clock_(gate.apartment().clock()) {}

// Of several pages asking at once, the one that sets refreshing_ under the lock does the reading.
// The others get the cached readings at once, with their age, instead of queueing more driver
// calls.
asio::awaitable<json::object> MountPanel::State() {
  bool refresh = false;
  {
    std::lock_guard lock(mutex_);
    const std::int64_t now = clock_.NowMs();
    // With an interval of 1000 ms and readings taken at 5000, a request at 5999 is served from the
    // cache and one at 6000 reads again. A stale mark, or no reading so far, makes it due at once.
    if (!refreshing_ && (stale_ || !taken_ms_ || now - *taken_ms_ >= interval_ms_)) {
      refreshing_ = true;
      refresh = true;
    }
  }
  // Awaited with the lock released, because Refresh takes mutex_ itself to store what it read.
  if (refresh) co_await Refresh();
  std::lock_guard lock(mutex_);
  json::object state{{"readings", readings_},
                     {"interval_ms", interval_ms_},
                     {"last_error", last_error_},
                     {"taken_utc_ms", taken_utc_ms_}};
  // Left out until a first reading has been taken.
  if (taken_ms_) state["age_ms"] = clock_.NowMs() - *taken_ms_;
  co_return state;
}

// The task fills a local Read on the apartment, and the members are written only after it has come
// back, under the lock. So State sees either the old set of readings or the new one, not a
// mixture.
asio::awaitable<void> MountPanel::Refresh() {
  struct Read {
    json::object readings;
    std::string error;
  };
  // A named task, not a lambda inside the co_await (see call_gate.hpp).
  std::function<Read(std::uint32_t)> task = [this](std::uint32_t) {
    Read read;
    const TelescopeDevice::MadeRoutes made = device_.MakeRoutes();
    if (made.routes == nullptr) {
      // The readings stay empty and replace the old ones below, so KnownSite and KnownSiderealTime
      // have nothing to give until a later read succeeds.
      read.error = made.failure.error_message;
      return read;
    }
    json::array holders;
    for (const std::string& holder : device_.ConnectionHolders()) holders.emplace_back(holder);
    read.readings["holders"] = std::move(holders);
    // A missing route is treated as an error answer, and anything but a plain boolean true counts
    // as disconnected.
    const Route* connected = made.routes->Find("connected", Verb::Get);
    const DeviceAnswer answer =
        connected ? device_.Call(*connected, {}) : DeviceAnswer{.error_number = kNotConnected};
    const bool on = answer.error_number == 0 && answer.value && answer.value->is_bool() &&
                    answer.value->as_bool();
    read.readings["connected"] = on;
    // The firmware and the polling interval have no Alpaca member; they
    // are the driver's own, read off the apartment's object directly.
    if (const automation::ObjectPtr object = device_.ExistingDriverObject()) {
      try {
        // The firmware is asked first, so a driver that throws for it gives no polling interval
        // either.
        read.readings["firmware"] = automation::GetProperty(*object, "FirmwareVersion").ToString();
        read.readings["polling_interval"] =
            automation::GetProperty(*object, "PollingInterval").ToInt32();
      } catch (const std::exception&) {
        // A driver without them: the page shows none, and the interval
        // stays what it was.
      }
    }
    // Disconnected, every other reading would only be the same refusal;
    // one says why, which during an outage names the controller and how
    // long it has been gone.
    if (!on) {
      if (const Route* slewing = made.routes->Find("slewing", Verb::Get)) {
        const DeviceAnswer refused = device_.Call(*slewing, {});
        if (refused.error_number != 0) {
          read.readings["link"] = refused.error_message;
          // An outage is news the page shows where it shows errors; a
          // mount nobody connected is none.
          if (refused.error_message.find("reconnects by itself") != std::string::npos) {
            // An outage is recognised by the wording of the driver's message. If that phrase
            // changes there, the text still shows as "link" but no longer becomes the last error.
            read.error = "connected: " + refused.error_message;
          }
        }
      }
      return read;
    }
    // One driver call per entry. A member without a route leaves its key out, while one that was
    // asked and refused gets null, so readers of the cache must expect both.
    for (const auto& [key, member] : kReadings) {
      const Route* route = made.routes->Find(member, Verb::Get);
      if (route == nullptr) continue;
      const DeviceAnswer got = device_.Call(*route, {});
      if (got.error_number == 0 && got.value) {
        read.readings[key] = *got.value;
      } else {
        read.readings[key] = nullptr;
        // A target not yet set is no fault.
        if (got.error_number != kValueNotSet && read.error.empty()) {
          // The first failure is kept, as later ones in the same round must not hide it.
          read.error = std::string(member) + ": " + got.error_message;
        }
      }
    }
    return read;
  };
  const Read read = co_await gate_.Call<Read>(std::move(task));
  std::lock_guard lock(mutex_);
  // Replaces the whole object, so a key that was not read this time disappears instead of keeping
  // an old value.
  readings_ = read.readings;
  // A round without errors leaves the last error standing; only a newer one replaces it.
  if (!read.error.empty()) last_error_ = read.error;
  taken_ms_ = clock_.NowMs();
  stale_ = false;
  // Two clocks are noted: NowMs for working out ages and intervals, the wall clock for a time of
  // day the page can show.
  taken_utc_ms_ =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_.WallNow().time_since_epoch())
          .count();
  // The driver's interval is in tenths of a second: 5 becomes 500 ms. Zero or less is ignored,
  // since a zero interval would make State read the driver on each request.
  if (const auto* tenths = readings_.if_contains("polling_interval");
      tenths && tenths->is_int64() && tenths->as_int64() > 0) {
    interval_ms_ = tenths->as_int64() * 100;
  }
  // Cleared under the same lock that stored the readings, so the next State to find it false also
  // finds the new values and their time.
  refreshing_ = false;
}

// Nothing until both coordinates have been read as numbers; a null from a refused read counts as
// unknown. It locks mutex_ itself, so callers must not hold it.
std::optional<platform::Site> MountPanel::KnownSite() const {
  std::lock_guard lock(mutex_);
  const auto* latitude = readings_.if_contains("latitude");
  const auto* longitude = readings_.if_contains("longitude");
  if (latitude == nullptr || longitude == nullptr || !latitude->is_number() ||
      !longitude->is_number()) {
    return std::nullopt;
  }
  return platform::Site{latitude->to_number<double>(), longitude->to_number<double>()};
}

// The sidereal time now: the last one read, carried on by the time since.
std::optional<double> MountPanel::KnownSiderealTime() const {
  // Locks mutex_ itself, as KnownSite does, so it must be called without the lock.
  std::lock_guard lock(mutex_);
  const auto* lst = readings_.if_contains("lst");
  if (lst == nullptr || !lst->is_number() || !taken_ms_) return std::nullopt;
  // Sidereal hours that pass in one hour of clock time. Without the factor the value would fall
  // behind by about 10 seconds for each hour since the reading.
  constexpr double kSiderealPerSolar = 1.00273790935;
  const double hours = lst->to_number<double>() + static_cast<double>(clock_.NowMs() - *taken_ms_) /
                                                      3600000.0 * kSiderealPerSolar;
  // Carries the time past midnight: 23.9 h read 30 minutes ago is 23.9 + 0.5014 = 24.4014, which
  // gives 0.4014.
  return std::fmod(hours, 24.0);
}

// Takes the time from the server's clock and the site from the cache, so it answers without a
// driver call, even while the mount is disconnected. Act relies on the "found", "name", "ra" and
// "dec" it sets.
json::object MountPanel::Find(std::string_view name) const {
  const std::int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_.WallNow().time_since_epoch())
          .count();
  const auto site = KnownSite();
  json::object out;
  json::array names;
  // Put in before the lookup, so a half-typed name that finds nothing still brings its
  // suggestions.
  for (const std::string& like : platform::CatalogueNamesLike(name, 12)) names.emplace_back(like);
  out["names"] = std::move(names);
  const auto place = platform::FindCatalogueObject(name, platform::TtFromUnixMs(now_ms), site);
  if (!place) {
    out["found"] = false;
    return out;
  }
  out["found"] = true;
  out["name"] = place->name;
  out["ra"] = place->ra_hours;
  out["dec"] = place->dec_degrees;
  out["j2000_ra"] = place->j2000_ra_hours;
  out["j2000_dec"] = place->j2000_dec_degrees;
  out["magnitude"] = place->magnitude;
  const auto lst = KnownSiderealTime();
  // The altitude needs the latitude and the sidereal time; with either unknown the key is absent,
  // not null.
  if (site && lst) {
    out["alt"] = AltitudeOf(place->ra_hours, place->dec_degrees, *lst, site->latitude_degrees);
  }
  return out;
}

// The catalogue's other kinds are skipped. Stars and solar system bodies are both worked out for
// the same instant tt, so their places fit together on one chart.
json::object MountPanel::Sky() const {
  const std::int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_.WallNow().time_since_epoch())
          .count();
  const platform::JulianDate tt = platform::TtFromUnixMs(now_ms);
  json::array stars;
  for (const platform::CatalogueEntry& entry : platform::CatalogueTable()) {
    if (entry.kind != platform::CatalogueKind::Star) continue;
    double ra = 0;
    double dec = 0;
    platform::ApparentOfDate(entry.ra_hours, entry.dec_degrees, tt, ra, dec);
    stars.push_back(
        json::object{{"name", entry.name}, {"ra", ra}, {"dec", dec}, {"mag", entry.magnitude}});
  }
  json::array bodies;
  const auto site = KnownSite();
  for (const std::string_view body : platform::kSolarSystemBodies) {
    // A body for which no place comes back is left out of the list.
    if (const auto place = platform::SolarSystemPlace(body, tt, site)) {
      bodies.push_back(json::object{{"name", place->name},
                                    {"ra", place->ra_hours},
                                    {"dec", place->dec_degrees},
                                    {"mag", place->magnitude}});
    }
  }
  return {{"stars", std::move(stars)}, {"bodies", std::move(bodies)}};
}

// Sends the command as an HTTP request of the device API, the form in which an Alpaca client would
// send it. `body` must already be form-encoded, as it goes in unchanged.
asio::awaitable<json::object> MountPanel::Put(const DeviceApiCall& api, std::string_view host,
                                              std::string_view member, std::string body) {
  // The 11 is Beast's way of writing HTTP/1.1.
  platform::HttpRequest request{
      http::verb::put,
      "/api/v1/telescope/" + std::to_string(device_number_) + "/" + std::string(member), 11};
  request.set(http::field::host, host);
  request.set(http::field::content_type, "application/x-www-form-urlencoded");
  // With transaction 3, "Tracking=True" becomes "Tracking=True&ClientTransactionID=3", and an
  // empty body just "ClientTransactionID=3".
  if (!body.empty()) body += "&";
  body += "ClientTransactionID=" + std::to_string(++transaction_);
  request.body() = std::move(body);
  // Sets the content length from the body, so it has to come after the body is in place.
  request.prepare_payload();
  const platform::HttpResponse response = co_await api(request);
  {
    // What the page shows next should be after the change.
    std::lock_guard lock(mutex_);
    // Set once the answer is in, whether or not it was a success. Set before the call, the mark
    // could be cleared by a refresh that still read the old values.
    stale_ = true;
  }
  boost::system::error_code error;
  const json::value answer = json::parse(response.body(), error);
  // An answer that is no JSON object, or has a status other than 200, was refused before it became
  // a driver's answer; its body is then the message. Driver errors come with status 200 and are
  // read below.
  if (error || !answer.is_object() || response.result() != http::status::ok) {
    co_return Declined(response.body());
  }
  const auto* number = answer.as_object().if_contains("ErrorNumber");
  const auto* message = answer.as_object().if_contains("ErrorMessage");
  // No ErrorNumber, or one that is not an integer, counts as 0, which is success.
  const std::int64_t code = number && number->is_int64() ? number->as_int64() : 0;
  json::object out{{"ok", code == 0}, {"error_number", code}};
  out["message"] = message && message->is_string() ? message->as_string() : json::string();
  co_return out;
}

// Checks what the page sent, then passes it on; a request that fails a check gets a Declined
// answer and causes no device call.
asio::awaitable<json::object> MountPanel::Act(const json::object& request, const DeviceApiCall& api,
                                              std::string_view host) {
  // A missing key and one of the wrong type both read as empty, so the checks below need only one
  // test.
  const auto text = [&](std::string_view key) {
    const auto* value = request.if_contains(key);
    return value && value->is_string() ? std::string(value->as_string()) : std::string();
  };
  // Anything but a JSON true is false, so a missing "confirm" never passes as consent.
  const auto flag = [&](std::string_view key) {
    const auto* value = request.if_contains(key);
    return value && value->is_bool() && value->as_bool();
  };
  const std::string action = text("action");
  // Actions with this prefix go to HandPad, which refuses the unknown ones among them. They are
  // the only ones that use the page's token.
  if (action.starts_with("pad_")) co_return co_await HandPad(request, action, text("token"));
  if (action == "connect") co_return co_await Put(api, host, "connected", "Connected=True");
  if (action == "disconnect") co_return co_await Put(api, host, "connected", "Connected=False");
  if (action == "abort") co_return co_await Put(api, host, "abortslew", "");
  if (action == "home") co_return co_await Put(api, host, "findhome", "");
  if (action == "tracking") {
    co_return co_await Put(api, host, "tracking",
                           std::string("Tracking=") + (flag("on") ? "True" : "False"));
  }
  if (action == "pulse") {
    // The order is that of Alpaca's guide directions, as the index is what gets sent: east for 500
    // ms is "Direction=2&Duration=500".
    static constexpr std::string_view kDirections[] = {"north", "south", "east", "west"};
    const std::string direction = text("direction");
    const auto found = std::find(std::begin(kDirections), std::end(kDirections), direction);
    const auto* duration = request.if_contains("duration");
    // The duration has to be a JSON integer: "500" in quotes and 500.0 are both refused.
    if (found == std::end(kDirections) || duration == nullptr || !duration->is_int64() ||
        duration->as_int64() < 1 || duration->as_int64() > 10000) {
      co_return Declined("A pulse is north, south, east or west, for 1 to 10000 ms.");
    }
    co_return co_await Put(api, host, "pulseguide",
                           "Direction=" + std::to_string(found - std::begin(kDirections)) +
                               "&Duration=" + std::to_string(duration->as_int64()));
  }
  // From here on the action is a slew or a sync; both take their place from a name or from
  // coordinates.
  if (action != "slew" && action != "sync")
    co_return Declined("The panel has no action '" + action + "'.");

  double ra = 0;
  double dec = 0;
  std::string label;
  const std::string name = text("name");
  // A name wins over coordinates sent along with it.
  if (!name.empty()) {
    const json::object found = Find(name);
    if (!found.at("found").as_bool()) {
      co_return Declined("The catalogue has no object named '" + name + "'.");
    }
    label = std::string(found.at("name").as_string());
    // Compares the catalogue's name for the object, not the text that was typed. A sync is let
    // through, as it does not move the telescope.
    if (action == "slew" && label == "Sun") {
      co_return Declined("The panel never points the telescope at the Sun.");
    }
    // as_double throws on an integer value, so Find must go on storing both as doubles.
    ra = found.at("ra").as_double();
    dec = found.at("dec").as_double();
  } else {
    const auto parsed_ra = platform::ParseSexagesimal(text("ra"));
    const auto parsed_dec = platform::ParseSexagesimal(text("dec"));
    // 24 itself is refused, as it is 0 again, while both poles are allowed below. "5 35 17" is 5 +
    // 35/60 + 17/3600, or about 5.588 hours.
    if (!parsed_ra || *parsed_ra < 0 || *parsed_ra >= 24) {
      co_return Declined("Right ascension is 0 to 24 hours: 5.588, 5 35 17 or 5h35m17s.");
    }
    if (!parsed_dec || *parsed_dec < -90 || *parsed_dec > 90) {
      co_return Declined("Declination is -90 to 90 degrees: -5.39, -5 23 28 or -5°23'28\".");
    }
    ra = *parsed_ra;
    dec = *parsed_dec;
    label = "that place";
  }
  // A sync and a slew already confirmed skip this check. Otherwise a place below the horizon is
  // answered with "confirm" set, and the same request sent again with "confirm" true goes through.
  if (action == "slew" && !flag("confirm")) {
    const auto site = KnownSite();
    const auto lst = KnownSiderealTime();
    // Without both, the altitude cannot be worked out, so the slew is refused rather than sent
    // unchecked.
    if (!site || !lst) {
      co_return Declined("The mount's site and time are not known yet: connect first.");
    }
    const double altitude = AltitudeOf(ra, dec, *lst, site->latitude_degrees);
    if (altitude < 0) {
      // Rounded to a tenth: an altitude of -12.34 is reported as 12.3 degrees below.
      json::object out = Declined(label + " is " + Number(std::round(-altitude * 10) / 10) +
                                  "° below the horizon.");
      out["confirm"] = true;
      co_return out;
    }
  }
  json::object out =
      co_await Put(api, host, action == "slew" ? "slewtocoordinatesasync" : "synctocoordinates",
                   "RightAscension=" + Number(ra) + "&Declination=" + Number(dec));
  // The coordinates go back with a refusal by the driver too, so the page can tell which place a
  // name stood for.
  out["ra"] = ra;
  out["dec"] = dec;
  co_return out;
}

// ---- The hand pad ---------------------------------------------------------------

namespace {

// The index is sent as pad.direction: 0 north, 1 south, 2 east, 3 west.
constexpr std::string_view kPadDirections[] = {"north", "south", "east", "west"};
// The controller's speeds by index, in multiples of the sidereal rate: the
// guide-rate table's.
constexpr int kPadSpeedMultiples[] = {2, 12, 24, 48, 96, 192, 384, 768};
// An index into the table above: entry 5 is 192 times sidereal.
constexpr int kPadFirstSpeed = 5;
// The page sends a keep-alive every 250 ms: four may be lost before the
// mount stops by itself.
constexpr int kPadDeadManMs = 1000;

}  // namespace

// A press needs a direction and a speed, a release only a direction, and a keep-alive neither.
// What passes goes to the hand_pad function with the driver object, in a task on the gate, and not
// through Put.
asio::awaitable<json::object> MountPanel::HandPad(const json::object& request,
                                                  std::string_view action, std::string_view token) {
  HandPadAction pad;
  // Enough of the token to tell pages apart in the trace, not enough to
  // act as one.
  pad.owner = "panel page " + std::string(token.substr(0, 8));
  pad.deadman_ms = kPadDeadManMs;
  if (action == "pad_alive") {
    pad.kind = HandPadAction::Kind::KeepAlive;
  } else if (action == "pad_press" || action == "pad_release") {
    pad.kind = action == "pad_press" ? HandPadAction::Kind::Press : HandPadAction::Kind::Release;
    const auto* direction = request.if_contains("direction");
    // A missing direction, or one that is no string, ends up as "not found" and is refused with
    // the unknown words.
    const auto found = direction && direction->is_string()
                           ? std::find(std::begin(kPadDirections), std::end(kPadDirections),
                                       direction->as_string())
                           : std::end(kPadDirections);
    if (found == std::end(kPadDirections)) {
      co_return Declined("The hand pad moves north, south, east or west.");
    }
    pad.direction = static_cast<int>(found - std::begin(kPadDirections));
    if (pad.kind == HandPadAction::Kind::Press) {
      const auto* speed = request.if_contains("speed");
      // The limit of 7 goes with the eight entries of kPadSpeedMultiples and the loop in
      // HandPadHtml; change them together.
      if (speed == nullptr || !speed->is_int64() || speed->as_int64() < 0 ||
          speed->as_int64() > 7) {
        co_return Declined("The hand pad's speed is one of the controller's eight, 0 to 7.");
      }
      pad.speed = static_cast<int>(speed->as_int64());
    }
  } else {
    co_return Declined("The panel has no action '" + std::string(action) + "'.");
  }
  // A named task, not a lambda inside the co_await (see call_gate.hpp).
  std::function<DeviceAnswer(std::uint32_t)> task = [this, pad](std::uint32_t) {
    // Tested inside the task, when its turn has come, because the server may have begun to stop
    // while it waited.
    if (device_.Stopping()) {
      return DeviceAnswer{.error_number = kServerStopping,
                          .error_message = std::string(kServerStoppingMessage)};
    }
    // Comes before the driver object is asked for, so a server without a hand pad does not touch
    // the driver here.
    if (!device_.hand_pad()) {
      return DeviceAnswer{.error_number = kNotImplemented,
                          .error_message = "This server's driver has no hand pad."};
    }
    const automation::ObjectPtr driver = device_.DriverObject();
    if (driver == nullptr) {
      return DeviceAnswer{.error_number = kNotConnected,
                          .error_message = "The driver object cannot be made."};
    }
    return device_.hand_pad()(*driver, pad);
  };
  const DeviceAnswer answer = co_await gate_.Call<DeviceAnswer>(std::move(task));
  {
    // Slewing changes with it.
    std::lock_guard lock(mutex_);
    // Keep-alives set it too, so the readings go on being renewed while a direction is held down.
    stale_ = true;
  }
  co_return json::object{{"ok", answer.error_number == 0},
                         {"error_number", answer.error_number},
                         {"message", answer.error_message}};
}

namespace {

// The buttons carry the words HandPad accepts as directions, so their order here is only that of
// the layout and need not match kPadDirections.
std::string HandPadHtml() {
  std::string html =
      "<h2>Hand pad</h2>\n<div id=\"handPad\" class=\"handpad\" aria-label=\"Hand pad: hold a "
      "direction down to move\">\n";
  for (const auto& [direction, letter] : {std::pair{"north", "N"}, std::pair{"east", "E"},
                                          std::pair{"west", "W"}, std::pair{"south", "S"}}) {
    html += "<button type=\"button\" class=\"move\" data-direction=\"" + std::string(direction) +
            "\" aria-label=\"Move " + direction + "\">" + letter + "</button>\n";
  }
  html += "</div>\n<p><label for=\"lstSpeed\">Speed</label> <select id=\"lstSpeed\">";
  for (int i = 0; i < 8; ++i) {
    // The value is the table's index, which is what HandPad takes as the speed; the multiple is
    // only the label. Index 5 reads "192x sidereal" and is preselected.
    html += "<option value=\"" + std::to_string(i) + "\"" +
            (i == kPadFirstSpeed ? " selected" : "") + ">" + std::to_string(kPadSpeedMultiples[i]) +
            "x sidereal</option>";
  }
  html += "</select></p>\n";
  return html;
}

}  // namespace

// ---- The pages -----------------------------------------------------------------

std::string PanelPath(std::size_t device_number) {
  return "/mount/" + std::to_string(device_number);
}

namespace {

// Leaves the head element open so that a page can add its scripts; the caller has to close it. The
// sheet's name is not escaped and must be a fixed file name, as it is in both calls.
std::string PageHead(std::string_view title, std::string_view token, std::string_view sheet) {
  std::string head =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  // An empty token writes no tag, as on the home page.
  if (!token.empty())
    head += "<meta name=\"torvik-token\" content=\"" + EscapeMarkup(token) + "\">\n";
  return head + "<link rel=\"stylesheet\" href=\"/assets/" + std::string(sheet) +
         "\">\n<link rel=\"icon\" href=\"/assets/favicon.svg\">\n<title>" + EscapeMarkup(title) +
         "</title>\n";
}

}  // namespace

// Holds no readings: the values start as dashes, and the token in the head is the only thing that
// differs between two loads for the same device.
std::string PanelPageHtml(std::string_view token, const PageDevice& device) {
  std::string label = "Telescope " + std::to_string(device.number);
  if (!device.name.empty()) label += ": " + device.name;
  std::string page = PageHead(label + " panel", token, "panel.css");
  // With defer the script runs after the document has been parsed, so it finds the elements
  // although it is named in the head.
  page += "<script src=\"/assets/panel.js\" defer></script>\n</head>\n<body>\n";
  // The label is kept plain until here because PageHead escapes it for the title itself.
  page += "<header><h1 id=\"device\">" + EscapeMarkup(label) +
          "</h1>\n<nav><a href=\"/\">Home</a> <a href=\"" + SetupPagePath(device.number) +
          "\">Setup</a> <a href=\"" + LogPagePath(device.number) +
          "\">Log</a> <button id=\"btnNight\" type=\"button\" aria-pressed=\"false\">Night</button>"
          "</nav></header>\n";
  page += R"(<button id="btnAbort" type="button" class="abort">STOP</button>
<main>
<section id="chartBox" aria-label="Sky chart"><svg id="chart" viewBox="-136 -136 272 272" role="img" aria-label="The sky above the site"></svg></section>
<section id="stateBox" aria-label="Where the mount is">
<p id="connection"><span id="connState">Not read yet</span> <button id="btnConnect" type="button">Connect</button> <span id="age"></span></p>
<dl id="state">
<dt>Right ascension</dt><dd id="ra">-</dd>
<dt>Declination</dt><dd id="dec">-</dd>
<dt>Altitude / azimuth</dt><dd id="altaz">-</dd>
<dt>Hour angle</dt><dd id="ha">-</dd>
<dt>Side of pier</dt><dd id="pier">-</dd>
<dt>Sidereal time</dt><dd id="lst">-</dd>
<dt>UTC</dt><dd id="utc">-</dd>
<dt>Motion</dt><dd id="motion">-</dd>
<dt>Target</dt><dd id="target">-</dd>
<dt>Site</dt><dd id="site">-</dd>
<dt>Clients</dt><dd id="holders">-</dd>
<dt>Firmware</dt><dd id="firmware">-</dd>
<dt>Last error</dt><dd id="lastError">none</dd>
</dl>
</section>
<section id="gotoBox" aria-label="Go to">
<h2>Go to</h2>
<form id="findForm" autocomplete="off">
<label for="txtName">Name</label>
<input id="txtName" list="names" placeholder="M42, Vega, Jupiter">
<datalist id="names"></datalist>
<button id="btnGotoName" type="submit">Go to</button>
<button id="btnSyncName" type="button">Sync</button>
</form>
<p id="found" aria-live="polite"></p>
<form id="coordForm" autocomplete="off">
<label for="txtRa">RA</label><input id="txtRa" placeholder="5 35 17">
<label for="txtDec">Dec</label><input id="txtDec" placeholder="-5 23 28">
<button id="btnGotoCoord" type="submit">Go to</button>
<button id="btnSyncCoord" type="button">Sync</button>
</form>
<p><button id="btnHome" type="button">Find home</button>
<button id="btnTracking" type="button">Tracking</button></p>
)";
  page += HandPadHtml();
  // The field is free text with 500 filled in; the range of 1 to 10000 ms is enforced in Act.
  page += R"(<h2>Guide pulse</h2>
<p class="pad"><button type="button" class="pulse" data-direction="north">N</button>
<button type="button" class="pulse" data-direction="south">S</button>
<button type="button" class="pulse" data-direction="east">E</button>
<button type="button" class="pulse" data-direction="west">W</button>
<label for="txtDuration">ms</label><input id="txtDuration" value="500" inputmode="numeric"></p>
<p id="message" role="status" aria-live="polite"></p>
</section>
</main>
<div id="confirm" class="modal" hidden><div class="box" role="alertdialog" aria-modal="true" aria-labelledby="confirmText">
<p id="confirmText"></p><p><button id="btnConfirmYes" type="button">Slew anyway</button> <button id="btnConfirmNo" type="button">Cancel</button></p></div></div>
</body>
</html>
)";
  return page;
}

std::string HomePageHtml(const ServerIdentity& identity, std::span<const MountListing> mounts) {
  std::string page = PageHead(identity.server_name, "", "torvik.css");
  page += "</head>\n<body>\n<main>\n<h1>" + EscapeMarkup(identity.server_name) +
          "</h1>\n<ul id=\"mounts\">\n";
  // A mount without a name is listed by its number alone.
  for (const MountListing& mount : mounts) {
    std::string label = "Telescope " + std::to_string(mount.number);
    if (!mount.name.empty()) label += ": " + mount.name;
    page += "<li>" + EscapeMarkup(label) + " &middot; <a href=\"" + PanelPath(mount.number) +
            "\">Panel</a> &middot; <a href=\"" + SetupPagePath(mount.number) + "\">Setup</a>";
    if (mount.log_page) page += " &middot; <a href=\"" + LogPagePath(mount.number) + "\">Log</a>";
    page += "</li>\n";
  }
  page +=
      "</ul>\n<p><a href=\"/setup\">The server and its Alpaca "
      "devices</a></p>\n</main>\n</body>\n</html>\n";
  return page;
}

}  // namespace torvik::alpaca
