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

void Fail(Answer& answer, const ComError& error) {
  answer.hresult = error.hresult();
  answer.error_number = AlpacaErrorNumber(error.hresult());
  answer.error_message = error.description();
}

boost::json::value Convert(Reply reply, const Variant& result) {
  switch (reply) {
    case Reply::None:
    case Reply::AsIs:
      return ToJson(result);
    case Reply::TextAsBool:
      return result.ToBool();
    case Reply::TextAsInteger:
      return result.ToInt32();
    case Reply::ObjectAsArray: {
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

Answer Served(const Route& route, std::span<const Variant> args) {
  Answer answer;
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
  Answer failure;
  std::vector<std::string> problems;
  if (Object(failure) == nullptr) {
    problems.push_back(failure.internal_error.value_or(failure.error_message));
    return problems;
  }
  for (std::size_t i = 0; i < problems_.size(); ++i) {
    if (!problems_[i].empty()) problems.push_back(problems_[i]);
  }
  return problems;
}

automation::Object* TelescopeDevice::Object(Answer& failure) {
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

  const automation::TypeInfo& info = object_->GetTypeInfo();
  const auto routes = TelescopeRoutes();
  ids_.assign(routes.size(), std::nullopt);
  problems_.assign(routes.size(), {});
  for (const RouteProblem& problem : CheckRoutes(info)) problems_[problem.route] = problem.text;
  for (std::size_t i = 0; i < routes.size(); ++i) {
    if (routes[i].driven() && problems_[i].empty()) ids_[i] = info.Find(routes[i].name);
  }
  return object_.get();
}

Answer TelescopeDevice::Call(const Route& route, std::span<const Variant> args) {
  if (!route.driven()) return Served(route, args);
  Answer answer;
  automation::Object* object = Object(answer);
  if (object == nullptr) return answer;
  const std::size_t index = RouteIndex(route);
  if (!ids_[index]) {
    answer.internal_error =
        "the route " + route.path + " does not fit the driver: " + problems_[index];
    return answer;
  }
  try {
    const Variant result = automation::Invoke(*object, *ids_[index], route.kind, args);
    if (route.reply != Reply::None) answer.value = Convert(route.reply, result);
  } catch (const ComError& error) {
    Fail(answer, error);
  } catch (const std::exception& error) {
    answer.internal_error = route.name + " failed unexpectedly: " + error.what();
  }
  return answer;
}

DeviceSummary TelescopeDevice::Describe() {
  DeviceSummary summary;
  Answer failure;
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
  for (const std::string& problem : problems_) {
    if (!problem.empty()) summary.route_problems.push_back(problem);
  }
  return summary;
}

void TelescopeDevice::Release() {
  object_.reset();
  ids_.clear();
  problems_.clear();
}

}  // namespace torvik::alpaca
