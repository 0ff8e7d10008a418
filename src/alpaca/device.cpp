#include "alpaca/device.hpp"

#include <algorithm>
#include <array>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <exception>

#include "alpaca/errors.hpp"
#include "alpaca/values.hpp"
#include "automation/collection.hpp"
#include "automation/com_error.hpp"
#include "automation/registry.hpp"
#include "automation/text.hpp"
#include "platform/apartment.hpp"

namespace torvik::alpaca {
namespace {

using automation::ComError;
using automation::Variant;

void Fail(DeviceAnswer& answer, const ComError& error) {
  answer.hresult = error.hresult();
  answer.error_number = AlpacaErrorNumber(error.hresult());
  answer.error_message = error.description();
}

boost::json::value Convert(ValueForm form, const Variant& result) {
  switch (form) {
    case ValueForm::None:
    case ValueForm::AsIs:
      return ToJson(result);
    case ValueForm::TextAsBool:
      return result.ToBool();
    case ValueForm::TextAsInteger:
      return result.ToInt32();
    case ValueForm::ObjectAsArray: {
      boost::json::array items;
      const automation::ObjectPtr object = result.ToObject();
      if (!object) return items;
      const auto* collection = dynamic_cast<const automation::Collection*>(object.get());
      if (collection == nullptr) throw automation::RuntimeError(13);
      for (const Variant& item : *collection) items.push_back(ToJson(item));
      return items;
    }
  }
  return nullptr;
}

DeviceAnswer Served(const Route& route, std::span<const Variant> args) {
  DeviceAnswer answer;
  switch (route.answer) {
    case ServerAnswer::None:
      break;
    case ServerAnswer::NoActions:
      answer.value = boost::json::array();
      break;
    case ServerAnswer::ActionNotImplemented:
      answer.error_number = kActionNotImplemented;
      answer.error_message = "Action " + (args.empty() ? std::string() : args[0].ToString()) +
                             " is not implemented in this driver: it has no actions.";
      break;
    case ServerAnswer::Connect:
    case ServerAnswer::Disconnect:
    case ServerAnswer::Connecting:
    case ServerAnswer::DeviceState:
      // The device's own, on the driver object: see TelescopeDevice::Call.
      break;
  }
  return answer;
}

bool BuiltOnTheDriver(ServerAnswer answer) {
  return answer == ServerAnswer::Connect || answer == ServerAnswer::Disconnect ||
         answer == ServerAnswer::Connecting || answer == ServerAnswer::DeviceState;
}

// The interface's version is the device's, not the driver object's.
bool IsInterfaceVersion(const Route& route) {
  return route.verb == Verb::Get && route.path == "interfaceversion";
}

// DeviceState's names, in the interface's order; each is the name of the
// driver's OperationalState item it reads.
constexpr std::array<std::string_view, 12> kOperationalProperties{
    "Altitude",       "AtHome",     "AtPark",       "Azimuth", "Declination", "IsPulseGuiding",
    "RightAscension", "SideOfPier", "SiderealTime", "Slewing", "Tracking",    "UTCDate"};

// Failed changes kept for their clients' next Connecting at most; beyond,
// the oldest client's is dropped, so that a storm of made-up ClientIDs
// cannot grow the device without bound.
constexpr std::size_t kKeptChanges = 256;

}  // namespace

TelescopeDevice::TelescopeDevice(Options options) : options_(std::move(options)) {}

TelescopeDevice::~TelescopeDevice() {
  if (observing_) platform::Apartment::Current().RemoveRunObserver(this);
}

void TelescopeDevice::PublishStanding() {
  std::shared_ptr<const StandingMap> next;
  if (object_ && routes_) {
    auto map = std::make_shared<StandingMap>();
    for (automation::StandingAnswer& answer : object_->StandingAnswers()) {
      const Route* route = routes_->Find(automation::ToLowerAscii(answer.member), Verb::Get);
      if (route == nullptr || !route->driven() || !route->params.empty()) continue;
      try {
        map->emplace(route, Standing{Convert(route->form, answer.value), answer.until_ms});
      } catch (const std::exception&) {
        // Left to the call, which raises what it raises.
      }
    }
    next = std::move(map);
  }
  std::lock_guard lock(standing_mutex_);
  standing_ = std::move(next);
}

std::optional<boost::json::value> TelescopeDevice::StandingAnswer(const Route& route,
                                                                  std::int64_t now_ms) const {
  std::shared_ptr<const StandingMap> standing;
  {
    std::lock_guard lock(standing_mutex_);
    standing = standing_;
  }
  if (!standing) return std::nullopt;
  const auto found = standing->find(&route);
  if (found == standing->end()) return std::nullopt;
  if (found->second.until_ms && now_ms >= *found->second.until_ms) return std::nullopt;
  return found->second.value;
}

std::vector<std::string> TelescopeDevice::Prepare() {
  const MadeRoutes made = MakeRoutes();
  if (made.routes == nullptr) {
    return {made.failure.internal_error.value_or(made.failure.error_message)};
  }
  return made.routes->problems();
}

TelescopeDevice::MadeRoutes TelescopeDevice::MakeRoutes() {
  MadeRoutes made;
  if (Object(made.failure) != nullptr) made.routes = routes_.get();
  return made;
}

automation::Object* TelescopeDevice::Object(DeviceAnswer& failure) {
  if (object_) return object_.get();
  try {
    object_ = options_.create ? options_.create() : automation::CreateObject(options_.prog_id);
    if (!object_) {
      failure.internal_error = "the driver could not be created: its maker gave no object";
      return nullptr;
    }
    if (options_.controller_address) {
      automation::PutProperty(*object_, "IPAddress", *options_.controller_address);
    }
  } catch (const ComError& error) {
    // Creation failed (the astronomy support, say); the next call tries
    // again, as a client creating the object again would.
    object_.reset();
    Fail(failure, error);
    return nullptr;
  } catch (const std::exception& error) {
    object_.reset();
    failure.internal_error = std::string("the driver could not be created: ") + error.what();
    return nullptr;
  }
  if (!routes_) {
    routes_ = std::make_unique<const RouteTable>(object_->GetTypeInfo());
    const automation::TypeInfo& info = object_->GetTypeInfo();
    for (const Route& route : routes_->routes()) {
      if (!route.driven() || !route.member || route.verb != Verb::Get || !route.params.empty()) {
        continue;
      }
      const automation::MemberInfo* member = info.Member(*route.member);
      if (member == nullptr || !member->fixed) continue;
      DeviceAnswer answer = Invoke(*object_, route, {});
      if (answer.error_number == 0 && !answer.internal_error && answer.value) {
        fixed_answers_.emplace(&route, std::move(*answer.value));
      }
    }
    if (const Route* version = routes_->Find("interfaceversion", Verb::Get)) {
      fixed_answers_.insert_or_assign(version, boost::json::value(kAlpacaInterfaceVersion));
    }
    published_.store(routes_.get(), std::memory_order_release);
  }
  if (!observing_) {
    platform::Apartment::Current().AddRunObserver(this, [this] { PublishStanding(); });
    observing_ = true;
  }
  PublishStanding();
  return object_.get();
}

const boost::json::value* TelescopeDevice::FixedAnswer(const Route& route) const {
  if (published_.load(std::memory_order_acquire) == nullptr) return nullptr;
  const auto found = fixed_answers_.find(&route);
  return found == fixed_answers_.end() ? nullptr : &found->second;
}

DeviceAnswer TelescopeDevice::Call(const Route& route, std::span<const Variant> args,
                                   std::uint32_t client_id) {
  if (!route.driven() && !BuiltOnTheDriver(route.answer)) return Served(route, args);
  if (IsInterfaceVersion(route)) return {.value = boost::json::value(kAlpacaInterfaceVersion)};
  DeviceAnswer answer;
  if (stopping_) {
    answer.error_number = kServerStopping;
    answer.error_message = std::string(kServerStoppingMessage);
    return answer;
  }
  if (Object(answer) == nullptr) return answer;
  // The call's own hold: the device may let the object go while this call
  // waits.
  const automation::ObjectPtr object = object_;
  DeviceAnswer answer_made;
  switch (route.answer) {
    case ServerAnswer::Connect:
    case ServerAnswer::Disconnect:
      answer_made = StartConnectionChange(object, route.answer == ServerAnswer::Connect, client_id);
      break;
    case ServerAnswer::Connecting:
      answer_made = Connecting(client_id);
      break;
    case ServerAnswer::DeviceState:
      answer_made = DeviceState(*object);
      break;
    default:
      answer_made = route.name == "Connected" && route.verb == Verb::Put && args.size() == 1
                        ? ShareConnection(*object, route, args[0].ToBool(), client_id)
                        : Invoke(*object, route, args);
      break;
  }
  // Before the answer goes out, whoever hands it out: a client that reads
  // next must find what this call changed.
  PublishStanding();
  return answer_made;
}

DeviceAnswer TelescopeDevice::Invoke(automation::Object& object, const Route& route,
                                     std::span<const Variant> args) {
  DeviceAnswer answer;
  try {
    const Variant result = automation::Invoke(object, *route.member, route.kind, args);
    if (route.form != ValueForm::None) answer.value = Convert(route.form, result);
  } catch (const ComError& error) {
    Fail(answer, error);
  } catch (const std::exception& error) {
    answer.internal_error = route.name + " failed unexpectedly: " + error.what();
  }
  return answer;
}

namespace {

std::string ClientName(std::uint32_t client_id) {
  return client_id == 0 ? std::string("the anonymous client")
                        : "client " + std::to_string(client_id);
}

std::string HolderList(const std::set<std::uint32_t>& holders) {
  if (holders.empty()) return "no client";
  std::string list;
  for (const std::uint32_t id : holders) {
    if (!list.empty()) list += ", ";
    list += ClientName(id);
  }
  return list;
}

bool DriverConnected(automation::Object& object) {
  try {
    return automation::GetProperty(object, "Connected").ToBool();
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

struct TelescopeDevice::ConnectUnderWay {
  bool done = false;
  DeviceAnswer answer;
  platform::Waitlist waiters;
};

void TelescopeDevice::Log(const std::string& line) const {
  if (options_.log_sharing) options_.log_sharing(line);
}

DeviceAnswer TelescopeDevice::ShareConnection(automation::Object& object, const Route& route,
                                              bool value, std::uint32_t client_id) {
  const std::string who = ClientName(client_id);
  const std::array<Variant, 1> arg{Variant(value)};
  if (value) {
    // A connect under way is waiting for the controller: this client waits
    // for its outcome and shares it, so that a connect that fails fails
    // for every client that asked, and none of them holds the mount.
    if (const std::shared_ptr<ConnectUnderWay> under_way = connecting_) {
      platform::Apartment& apartment = platform::Apartment::Current();
      while (!under_way->done) apartment.WaitOn(under_way->waiters);
      if (under_way->answer.error_number != 0 || under_way->answer.internal_error) {
        Log(who + " shares the failed connect");
        return under_way->answer;
      }
    }
    if (DriverConnected(object)) {
      holders_.insert(client_id);
      Log(who + " joins the connection: held by " + HolderList(holders_));
      return {};
    }
    const auto under_way = std::make_shared<ConnectUnderWay>();
    connecting_ = under_way;
    DeviceAnswer answer = Invoke(object, route, arg);
    under_way->answer = answer;
    under_way->done = true;
    if (connecting_ == under_way) connecting_.reset();
    platform::Apartment::Current().Wake(under_way->waiters);
    if (answer.error_number != 0 || answer.internal_error) return answer;
    // Clients that held the connection before the link dropped still do.
    if (DriverConnected(object)) holders_.insert(client_id);
    Log(who + " connects the driver: held by " + HolderList(holders_));
    return answer;
  }

  if (options_.disconnect_others) {
    const std::string had = HolderList(holders_);
    holders_.clear();
    Log(who + " disconnects the driver, which " + had + " held");
    return Invoke(object, route, arg);
  }
  if (holders_.erase(client_id) > 0) {
    if (!holders_.empty()) {
      Log(who + " lets go: still held by " + HolderList(holders_));
      return {};
    }
    Log(who + " lets go: the driver disconnects");
    return Invoke(object, route, arg);
  }
  if (holders_.empty()) return Invoke(object, route, arg);
  // A client that never connected would take the mount from those that
  // did; only the setting allows that. What it asked for is already so
  // for it (it holds nothing), so it is told that, as a script whose
  // second device object lets go of a mount its first one holds expects.
  Log(who + " lets go of a connection it does not hold: nothing changes, held by " +
      HolderList(holders_));
  return {};
}

DeviceAnswer TelescopeDevice::StartConnectionChange(const automation::ObjectPtr& object, bool value,
                                                    std::uint32_t client_id) {
  const Route* connected = routes_ ? routes_->Find("connected", Verb::Put) : nullptr;
  if (connected == nullptr) {
    return {.internal_error = std::string("the driver has no Connected to write")};
  }
  const auto found = changes_.find(client_id);
  if (found != changes_.end() && found->second.under_way && found->second.connect == value) {
    // The same change again, while it runs: it is the one under way.
    return {};
  }
  if (found == changes_.end() && changes_.size() >= kKeptChanges) {
    const auto oldest = std::find_if(changes_.begin(), changes_.end(),
                                     [](const auto& entry) { return !entry.second.under_way; });
    if (oldest != changes_.end()) changes_.erase(oldest);
  }
  const std::uint64_t serial = ++change_serial_;
  changes_.insert_or_assign(client_id, ConnectionChange{serial, value, true, {}});
  Log(ClientName(client_id) + (value ? " starts to connect" : " starts to disconnect"));
  // The steps run as Connected's would, in a fiber of their own holding
  // the object; this call answers now.
  ++changes_running_;
  platform::Apartment::Current().Spawn([this, object, connected, value, client_id, serial] {
    struct Ended {
      TelescopeDevice& device;
      ~Ended() {
        --device.changes_running_;
        platform::Apartment::Current().Wake(device.changes_ended_);
      }
    } ended{*this};
    const DeviceAnswer outcome = ShareConnection(*object, *connected, value, client_id);
    PublishStanding();
    const auto change = changes_.find(client_id);
    if (change == changes_.end() || change->second.serial != serial) return;
    if (outcome.error_number == 0 && !outcome.internal_error) {
      changes_.erase(change);
      return;
    }
    Log(ClientName(client_id) + (value ? "'s connect failed: " : "'s disconnect failed: ") +
        outcome.internal_error.value_or(outcome.error_message));
    change->second.under_way = false;
    change->second.failure = outcome;
  });
  return {};
}

DeviceAnswer TelescopeDevice::Connecting(std::uint32_t client_id) {
  const auto found = changes_.find(client_id);
  if (found == changes_.end()) return {.value = boost::json::value(false)};
  if (found->second.under_way) return {.value = boost::json::value(true)};
  // The failure is told once; the read after it is false.
  DeviceAnswer failure = std::move(found->second.failure);
  changes_.erase(found);
  return failure;
}

DeviceAnswer TelescopeDevice::DeviceState(automation::Object& object) {
  DeviceAnswer answer;
  Variant gathered;
  try {
    gathered = automation::Invoke(object, "OperationalState", automation::InvokeKind::Method);
  } catch (const ComError& error) {
    Fail(answer, error);
    // The driver's own texts name the member they come from where they
    // begin with what befell it (" failed as the telescope is not
    // connected."): here that member is DeviceState.
    if (answer.error_message.starts_with(' ')) answer.error_message.insert(0, "DeviceState");
    return answer;
  } catch (const std::exception& error) {
    answer.internal_error = std::string("DeviceState failed unexpectedly: ") + error.what();
    return answer;
  }
  const automation::ObjectPtr items = gathered.ToObject();
  const auto* collection = dynamic_cast<const automation::Collection*>(items.get());
  if (collection == nullptr) {
    answer.internal_error = std::string("the driver's OperationalState is no collection");
    return answer;
  }
  boost::json::array state;
  for (const std::string_view name : kOperationalProperties) {
    try {
      const Variant& value = collection->Item(Variant(name));
      state.push_back(boost::json::object{{"Name", name}, {"Value", ToJson(value)}});
    } catch (const ComError&) {
      // Not read this time: left out, as the interface has it.
    }
  }
  const platform::Clock::WallTime now = platform::Apartment::Current().clock().WallNow();
  state.push_back(boost::json::object{{"Name", "TimeStamp"}, {"Value", FormatIsoUtc(now)}});
  answer.value = std::move(state);
  return answer;
}

std::vector<std::string> TelescopeDevice::ConnectionHolders() const {
  std::vector<std::string> names;
  for (const std::uint32_t id : holders_) names.push_back(ClientName(id));
  for (const auto& [id, change] : changes_) {
    if (change.under_way) {
      names.push_back(ClientName(id) + (change.connect ? " (connecting)" : " (disconnecting)"));
    }
  }
  return names;
}

DeviceSummary TelescopeDevice::Describe(bool with_state) {
  DeviceSummary summary;
  DeviceAnswer failure;
  automation::Object* object = Object(failure);
  if (object == nullptr) {
    summary.description = failure.internal_error.value_or(failure.error_message);
    return summary;
  }
  // Each value on its own: one that fails leaves the others to show.
  const auto text = [object](std::string_view member) {
    try {
      return automation::GetProperty(*object, member).ToString();
    } catch (const std::exception&) {
      return std::string();
    }
  };
  summary.name = text("Name");
  summary.description = text("Description");
  summary.driver_info = text("DriverInfo");
  summary.driver_version = text("DriverVersion");
  summary.controller_address = text("IPAddress");
  try {
    summary.connected = automation::GetProperty(*object, "Connected").ToBool();
  } catch (const std::exception&) {
    summary.connected = false;
  }
  summary.connection_holders.assign(holders_.begin(), holders_.end());
  for (const auto& [id, change] : changes_) {
    if (change.under_way) summary.connecting.push_back(id);
  }
  // What a client polling DeviceState sees, from the same one reading.
  if (with_state && summary.connected) {
    const DeviceAnswer state = DeviceState(*object);
    if (state.error_number == 0 && state.value && state.value->is_array()) {
      for (const boost::json::value& item : state.value->get_array()) {
        const boost::json::value& value = item.at("Value");
        summary.state.emplace_back(
            std::string(item.at("Name").get_string()),
            value.is_string() ? std::string(value.get_string()) : boost::json::serialize(value));
      }
    }
  }
  if (routes_) summary.route_problems = routes_->problems();
  return summary;
}

void TelescopeDevice::Release() {
  // A connect to a hung controller ends at its request's time-out, so this
  // wait is bounded; a fiber left running would touch a device gone.
  while (changes_running_ > 0) platform::Apartment::Current().WaitOn(changes_ended_);
  holders_.clear();
  object_.reset();
  PublishStanding();
}

}  // namespace torvik::alpaca
