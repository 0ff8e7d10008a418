// The apartment's side of the server for one telescope: the one driver
// object behind it, the routes its member table gives, and the calls the
// HTTP side hands over. A server of several telescopes has one of these
// each, all on the one apartment. Everything here runs on the apartment thread, so it
// needs no lock; the HTTP side only ever reaches it through the call gate,
// but for routes(), which it reads once the first driver object has
// published them.
//
// Several programs share the one mount, so the device keeps the set of
// clients that hold the connection (by ClientID; calls without one are one
// anonymous client). The first Connected=true runs the driver's connect
// steps; later ones join without sending anything, so a second program's
// connect cannot stop the first one's slew, and one that comes while the
// connect is under way waits for it and shares its outcome. Connected=false
// lets its client go, and disconnects the driver only when no client holds
// it any more; from a client that holds nothing while others hold the
// mount it changes nothing.
//
// The driver object is the interface's version 2; the device presents
// version 4 built on it. Connect and Disconnect run the same sharing in a
// fiber of their own and return at once; Connecting tells each client of
// its own change (by ClientID), and a change that failed is told once, by
// that client's next Connecting. DeviceState hands out the driver's
// OperationalState, one status and one clock reading, as Name/Value pairs.
//
// Each call keeps the driver object it runs on alive until it returns, so
// a Release while calls wait for the controller only lets the device's
// hold go.
#pragma once

#include <atomic>
#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "alpaca/routes.hpp"
#include "automation/dispatch.hpp"
#include "automation/variant.hpp"
#include "platform/apartment.hpp"

namespace torvik::alpaca {

// What a call brings back, in Alpaca's terms.
struct DeviceAnswer {
  std::int32_t error_number = 0;  // Alpaca's
  std::string error_message;
  std::optional<boost::json::value> value;  // absent for members without one
  std::int32_t hresult = 0;                 // the driver's own number, for the log
  // Set when the call could not be made at all: HTTP 500 with this text.
  std::optional<std::string> internal_error;
};

// What the setup page shows of the device.
struct DeviceSummary {
  std::string name;
  std::string description;
  std::string driver_info;
  std::string driver_version;
  std::string controller_address;
  bool connected = false;
  // The ClientIDs holding the connection, in ascending order; 0 is the
  // anonymous client (calls without a ClientID).
  std::vector<std::uint32_t> connection_holders;
  // The clients whose Connect or Disconnect is under way.
  std::vector<std::uint32_t> connecting;
  // The DeviceState of a connected device as name and text, in the
  // interface's order; empty when it is not connected or cannot be read.
  std::vector<std::pair<std::string, std::string>> state;
  std::vector<std::string> route_problems;
};

// A hand-pad action of the control panel for the driver behind a device.
// The automation interface does not carry the hand pad (MoveAxis stays
// unsupported there), so the process that knows both sides wires it.
struct HandPadAction {
  enum class Kind { Press, KeepAlive, Release };
  Kind kind = Kind::Press;
  int direction = 0;  // 0 north, 1 south, 2 east, 3 west
  int speed = 0;      // the controller's speed index, 0 to 7
  std::string owner;  // who holds the pad
  int deadman_ms = 1000;
};
// Runs on the apartment; a refusal comes back as the answer's error.
using HandPadHook = std::function<DeviceAnswer(automation::Object& driver, const HandPadAction&)>;

// The Telescope interface version the device presents over Alpaca; the
// driver object's own is 2.
inline constexpr std::int32_t kAlpacaInterfaceVersion = 4;

class TelescopeDevice {
 public:
  struct Options {
    std::string prog_id = "Torvik.Telescope";
    // Makes the driver object; empty: automation::CreateObject(prog_id).
    // Runs on the apartment, each time the device needs a new object.
    std::function<automation::ObjectPtr()> create;
    // Its Alpaca UniqueID and DeviceName; empty: the server's own
    // (ServerIdentity), which is what a server of one telescope uses.
    std::string unique_id;
    std::string name;
    // Replaces the stored controller address for this run only.
    std::optional<std::string> controller_address;
    // Whether one client's Connected=false may disconnect the mount that
    // other clients hold. Off, it only lets that client go (and from a
    // client that holds nothing it changes nothing); on, any
    // Connected=false disconnects every client, as the in-process driver
    // does.
    bool disconnect_others = false;
    // Who connects, joins and leaves, on the apartment thread.
    std::function<void(std::string_view line)> log_sharing;
    // The driver's hand pad; empty: the panel offers none.
    HandPadHook hand_pad;
  };

  explicit TelescopeDevice(Options options);
  TelescopeDevice(const TelescopeDevice&) = delete;
  TelescopeDevice& operator=(const TelescopeDevice&) = delete;
  ~TelescopeDevice();

  // From any thread: fixed from construction.
  const std::string& unique_id() const { return options_.unique_id; }
  const std::string& name() const { return options_.name; }

  // Creates the driver object now rather than at the first call, and
  // derives the routes from its member table; returns the problems found.
  std::vector<std::string> Prepare();

  // The driver object's routes, or nothing (and why) when there is no
  // driver object and none can be made.
  struct MadeRoutes {
    const RouteTable* routes = nullptr;
    DeviceAnswer failure;  // when routes is null
  };
  // Makes the driver object if there is none yet.
  MadeRoutes MakeRoutes();
  // From any thread: the routes once the first driver object has given
  // them, for the life of the device (a class's table does not change);
  // nullptr before.
  const RouteTable* routes() const { return published_.load(std::memory_order_acquire); }

  // From any thread, once routes() has been published: the answer of a
  // route whose member never changes its answer (the identity, the
  // capability flags), read once from the first driver object; nullptr for
  // any other route. These need no trip to the apartment.
  const boost::json::value* FixedAnswer(const Route& route) const;

  // From any thread: the answer a GET of this route would give now, from
  // what the driver object last published of its standing answers (the
  // cached positions, the connection, the settings...), if it stands at
  // now_ms; none when the call must go to the apartment.
  std::optional<boost::json::value> StandingAnswer(const Route& route, std::int64_t now_ms) const;

  // A route of routes(), or of RouteTable::ServerAnswersOnly().
  DeviceAnswer Call(const Route& route, std::span<const automation::Variant> args,
                    std::uint32_t client_id = 0);
  // With the state: the DeviceState too, which asks the controller when
  // its readings no longer stand.
  DeviceSummary Describe(bool with_state = false);
  // The clients holding the connection, as the log names them ("client 7",
  // "the anonymous client"), then those whose Connect or Disconnect is
  // under way ("client 8 (connecting)"); on the apartment.
  std::vector<std::string> ConnectionHolders() const;
  // The driver object, made if there is none yet; null when it cannot be
  // made. For the setup page's session, which the process wires to it and
  // which keeps it alive while it uses it.
  automation::ObjectPtr DriverObject() {
    DeviceAnswer ignored;
    return Object(ignored) != nullptr ? object_ : nullptr;
  }
  // The driver object if one has been made; never makes one.
  automation::ObjectPtr ExistingDriverObject() const { return object_; }
  // Lets the driver object go (a connected one disconnects); the next call
  // makes a new one. Waits first for the connects and disconnects still
  // running in the background, which refer to this device.
  void Release();
  // The server is stopping: from now on a call to the driver is answered
  // at once with kServerStopping instead of reaching it, so that the calls
  // still waiting in line do not start motion or hold up the exit.
  void BeginStopping() { stopping_ = true; }
  // On the apartment.
  bool Stopping() const { return stopping_; }
  const HandPadHook& hand_pad() const { return options_.hand_pad; }

 private:
  // Null, with `failure` filled in, when the driver cannot be created.
  automation::Object* Object(DeviceAnswer& failure);
  DeviceAnswer Invoke(automation::Object& object, const Route& route,
                      std::span<const automation::Variant> args);
  DeviceAnswer ShareConnection(automation::Object& object, const Route& route, bool value,
                               std::uint32_t client_id);
  // The connect steps under way, for the clients that join them.
  struct ConnectUnderWay;
  // Interface version 4's members, built on the driver's.
  DeviceAnswer StartConnectionChange(const automation::ObjectPtr& object, bool value,
                                     std::uint32_t client_id);
  DeviceAnswer Connecting(std::uint32_t client_id);
  DeviceAnswer DeviceState(automation::Object& object);
  void Log(const std::string& line) const;

  Options options_;
  automation::ObjectPtr object_;
  std::unique_ptr<const RouteTable> routes_;
  // What the driver object answers now, republished on the apartment after
  // every stretch a call runs and before every call's answer goes out.
  struct Standing {
    boost::json::value value;
    std::optional<std::int64_t> until_ms;
  };
  using StandingMap = std::map<const Route*, Standing>;
  void PublishStanding();
  mutable std::mutex standing_mutex_;
  std::shared_ptr<const StandingMap> standing_;
  bool observing_ = false;
  // Written before published_ is, read only after.
  std::map<const Route*, boost::json::value> fixed_answers_;
  std::atomic<const RouteTable*> published_{nullptr};
  std::set<std::uint32_t> holders_;
  std::shared_ptr<ConnectUnderWay> connecting_;
  // Each client's latest Connect or Disconnect: under way, or failed and
  // not yet told by its Connecting. One that succeeded is forgotten.
  struct ConnectionChange {
    std::uint64_t serial = 0;  // a later change of the client supersedes it
    bool connect = true;
    bool under_way = true;
    DeviceAnswer failure;
  };
  std::map<std::uint32_t, ConnectionChange> changes_;
  std::uint64_t change_serial_ = 0;
  // Background changes whose fibers still run, and where Release waits
  // for them to end.
  std::size_t changes_running_ = 0;
  platform::Waitlist changes_ended_;
  bool stopping_ = false;
};

}  // namespace torvik::alpaca
