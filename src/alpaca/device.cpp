#include "alpaca/device.hpp"

#include <boost/json/array.hpp>
#include <exception>

#include "alpaca/errors.hpp"
#include "automation/collection.hpp"
#include "automation/com_error.hpp"
#include "automation/registry.hpp"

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

TelescopeDevice::~TelescopeDevice() = default;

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
    object_ = automation::CreateObject(options_.prog_id);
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
    published_.store(routes_.get(), std::memory_order_release);
  }
  return object_.get();
}

DeviceAnswer TelescopeDevice::Call(const Route& route, std::span<const Variant> args) {
  if (!route.driven()) return Served(route, args);
  DeviceAnswer answer;
  automation::Object* object = Object(answer);
  if (object == nullptr) return answer;
  try {
    const Variant result = automation::Invoke(*object, *route.member, route.kind, args);
    if (route.form != ValueForm::None) answer.value = Convert(route.form, result);
  } catch (const ComError& error) {
    Fail(answer, error);
  } catch (const std::exception& error) {
    answer.internal_error = route.name + " failed unexpectedly: " + error.what();
  }
  return answer;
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
  if (routes_) summary.route_problems = routes_->problems();
  return summary;
}

void TelescopeDevice::Release() {
  object_.reset();
}

}  // namespace torvik::alpaca
