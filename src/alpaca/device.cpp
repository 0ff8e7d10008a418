#include "alpaca/device.hpp"

#include <array>
#include <boost/json/array.hpp>
#include <exception>

#include "alpaca/errors.hpp"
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
    case ServerAnswer::NotInInterface:
      answer.error_number = kNotImplemented;
      answer.error_message = route.name +
                             " is not implemented in this driver: it belongs to later versions "
                             "of the interface than this driver's version 2.";
      break;
  }
  return answer;
}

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
  if (!route.driven()) return Served(route, args);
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
  DeviceAnswer answer_made =
      route.name == "Connected" && route.verb == Verb::Put && args.size() == 1
          ? ShareConnection(*object, route, args[0].ToBool(), client_id)
          : Invoke(*object, route, args);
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

// How many hold the connection, for the sharing log: a line that listed
// every holder grew with each client, and ten thousand ClientIDs wrote
// hundreds of megabytes in seconds.
std::string HolderCount(std::size_t count) {
  if (count == 0) return "no client holds it";
  if (count == 1) return "1 client holds it";
  return std::to_string(count) + " clients hold it";
}

// The first few holders by name and how many more, for a client told why
// its disconnect is refused: enough to find the other program, bounded
// however many there are.
std::string HolderList(const std::set<std::uint32_t>& holders) {
  constexpr std::size_t kNamed = 3;
  if (holders.empty()) return "no client";
  std::string list;
  std::size_t named = 0;
  for (const std::uint32_t id : holders) {
    if (named == kNamed) break;
    if (named > 0) list += named + 1 == holders.size() ? " and " : ", ";
    list += ClientName(id);
    ++named;
  }
  if (holders.size() > kNamed) {
    const std::size_t more = holders.size() - kNamed;
    list += " and " + std::to_string(more) + (more == 1 ? " other client" : " other clients");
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
      Log(who + " joins the connection; " + HolderCount(holders_.size()));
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
    Log(who + " connects the driver; " + HolderCount(holders_.size()));
    return answer;
  }

  if (options_.disconnect_others) {
    const std::size_t had = holders_.size();
    holders_.clear();
    Log(who + " disconnects the driver, which " + std::to_string(had) +
        (had == 1 ? " client" : " clients") + " held");
    return Invoke(object, route, arg);
  }
  if (holders_.erase(client_id) > 0) {
    if (!holders_.empty()) {
      Log(who + " lets go; " + HolderCount(holders_.size()) + " still");
      return {};
    }
    Log(who + " lets go: the driver disconnects");
    return Invoke(object, route, arg);
  }
  if (holders_.empty()) return Invoke(object, route, arg);
  // A client that never connected would take the mount from those that
  // did; only the setting allows that.
  Log(who + " is refused a disconnect; " + HolderCount(holders_.size()));
  DeviceAnswer refused;
  refused.error_number = kInvalidOperation;
  refused.error_message = "Connected = False is refused: " + who +
                          " does not hold the connection, and " + HolderList(holders_) +
                          " still use the mount.";
  return refused;
}

std::vector<std::string> TelescopeDevice::ConnectionHolders() const {
  std::vector<std::string> names;
  for (const std::uint32_t id : holders_) names.push_back(ClientName(id));
  return names;
}

DeviceSummary TelescopeDevice::Describe() {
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
  if (routes_) summary.route_problems = routes_->problems();
  return summary;
}

void TelescopeDevice::Release() {
  holders_.clear();
  object_.reset();
  PublishStanding();
}

}  // namespace torvik::alpaca
