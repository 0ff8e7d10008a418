#include "cli/mount_session.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <limits>
#include <stdexcept>

#include "alpaca/form_host.hpp"
#include "alpaca/routes.hpp"
#include "alpaca/values.hpp"
#include "automation/collection.hpp"
#include "automation/registry.hpp"
#include "automation/runtime.hpp"
#include "automation/text.hpp"
#include "cli/exit_status.hpp"
#include "cli/http_client.hpp"
#include "cli/server_run_file.hpp"
#include "diag/error_constants.hpp"
#include "driver/mount_context.hpp"
#include "driver/mounts.hpp"
#include "driver/telescope.hpp"
#include "link/reply.hpp"
#include "platform/form.hpp"
#include "platform/profile.hpp"
#include "platform/profile_store.hpp"
#include "platform/user_interface.hpp"

namespace torvik::cli {
namespace {

using automation::InvokeKind;
using automation::Variant;

// The in-process driver. A connection it made itself is undone when the
// command ends, so a one-off `torvik get` leaves the mount as it found it.
class LocalSession final : public MountSession {
 public:
  // Mount 0 is the object any in-process client makes by ProgID; another
  // mount is made in a context of its own, with its own section.
  // Unless `reset`, its connect leaves the mount as it is: another program
  // (an INDI driver, a server on another machine) may be slewing it.
  LocalSession(int mount, bool reset) : form_host_(FormHostFor(mount)) {
    if (mount == 0) {
      driver::MountContext::Default()->state().connect_as_found = !reset;
      driver::RegisterTelescopeClass();
      object_ = automation::CreateObject(driver::kProgId);
      return;
    }
    const platform::Profile profile;
    const auto mounts = driver::ListMounts(profile);
    if (std::none_of(mounts.begin(), mounts.end(),
                     [&](const driver::MountEntry& entry) { return entry.mount == mount; })) {
      throw std::invalid_argument("the profile has no mount " + std::to_string(mount) +
                                  " (torvik profile --mount " + std::to_string(mount) +
                                  " set ip-address ADDRESS makes one)");
    }
    auto context = driver::MountContext::Make(mount);
    context->state().connect_as_found = !reset;
    object_ = std::make_shared<driver::Telescope>(std::move(context));
  }
  ~LocalSession() override {
    if (!connected_here()) return;
    try {
      automation::PutProperty(*object_, "Connected", false);
    } catch (...) {
      // The command's own outcome is what the user needs to see.
    }
  }

  std::string StateWord() override {
    auto* telescope = dynamic_cast<driver::Telescope*>(object_.get());
    return telescope ? telescope->MountState() : std::string();
  }
  std::string Where() const override { return "the driver"; }

 protected:
  Variant InvokeOnce(const automation::MemberInfo& member, InvokeKind kind,
                     std::span<const Variant> args) override {
    return automation::Invoke(*object_, member.name, kind, args);
  }

 private:
  // `torvik call SetupDialog` opens the setup page in the user's browser,
  // and says where it is for a terminal with no desktop behind it.
  platform::DesktopUserInterface desktop_;
  platform::ScopedUserInterface scope_desktop_{desktop_};
  static alpaca::FormHostOptions FormHostFor(int mount) {
    return alpaca::FormHostOptions{
        .web_root = alpaca::InstalledWebRoot(),
        .on_serving =
            [](const std::string& url) { std::cerr << "Setup page: " << url << std::endl; },
        .device_number = static_cast<std::size_t>(mount)};
  }
  alpaca::LoopbackFormHost form_host_;
  platform::ScopedFormHost scope_form_host_{form_host_};
  automation::ObjectPtr object_;
};

std::string DoubleText(double value) {
  char buffer[32];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  return std::string(buffer, end);
}

// A value as an Alpaca parameter of the given type.
std::string ParameterText(alpaca::ValueType type, const Variant& value) {
  switch (type) {
    case alpaca::ValueType::Double:
      return DoubleText(value.ToDouble());
    case alpaca::ValueType::Int32:
      return std::to_string(value.ToInt32());
    case alpaca::ValueType::Bool:
      return value.ToBool() ? "True" : "False";
    case alpaca::ValueType::String:
      return value.ToString();
    case alpaca::ValueType::Date:
      return alpaca::FormatIsoUtc(automation::TimePointFromDate(value.ToDate()));
  }
  return value.ToString();
}

// What a parameter the driver's member does not take is sent as: Alpaca
// requires it, its value changes nothing here.
std::string UnforwardedText(alpaca::ValueType type) {
  switch (type) {
    case alpaca::ValueType::Bool:
      return "True";
    case alpaca::ValueType::Int32:
    case alpaca::ValueType::Double:
      return "0";
    default:
      return "";
  }
}

Variant FromJson(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null:
      return Variant();
    case boost::json::kind::bool_:
      return Variant(value.get_bool());
    case boost::json::kind::int64: {
      const std::int64_t number = value.get_int64();
      if (number >= std::numeric_limits<std::int32_t>::min() &&
          number <= std::numeric_limits<std::int32_t>::max()) {
        return Variant(static_cast<std::int32_t>(number));
      }
      return Variant(static_cast<double>(number));
    }
    case boost::json::kind::uint64:
      return Variant(static_cast<double>(value.get_uint64()));
    case boost::json::kind::double_:
      return Variant(value.get_double());
    case boost::json::kind::string:
      return Variant(std::string(value.get_string()));
    case boost::json::kind::array: {
      auto items = std::make_shared<automation::Collection>();
      for (const auto& item : value.get_array()) items->Add(FromJson(item));
      return Variant(items);
    }
    case boost::json::kind::object:
      break;
  }
  return Variant(boost::json::serialize(value));
}

// Telescope N of an Alpaca server, reached through the server's routes:
// the route table gives each member's path, verb and parameter names.
class AlpacaSession final : public MountSession {
 public:
  AlpacaSession(ServerAddress server, int device) : server_(std::move(server)), device_(device) {}

  // Another client may be using the server's mount: a connection made here
  // stays, as an Alpaca client leaves a shared device.
  std::string StateWord() override {
    const automation::MemberInfo* member = FindMember("CommandString");
    const Variant command("getstatus");
    const Variant body = Invoke(*member, InvokeKind::Method, std::span(&command, 1));
    return link::GetField(body.ToString(), "STATE");
  }
  std::string Where() const override {
    return "telescope " + std::to_string(device_) + " at " + server_.url();
  }

 protected:
  Variant InvokeOnce(const automation::MemberInfo& member, InvokeKind kind,
                     std::span<const Variant> args) override {
    // The server's routes come from the same member table, so the client
    // builds the same table to find a member's path and parameters.
    static const alpaca::RouteTable routes(driver::Telescope::Members());
    const std::string path = automation::ToLowerAscii(member.name);
    const alpaca::Route* route = nullptr;
    if (kind == InvokeKind::PropertyGet) {
      route = routes.Find(path, alpaca::Verb::Get);
    } else if (kind == InvokeKind::PropertyPut) {
      route = routes.Find(path, alpaca::Verb::Put);
    } else {
      route = routes.Find(path, alpaca::Verb::Put);
      if (route == nullptr) route = routes.Find(path, alpaca::Verb::Get);
    }
    if (route == nullptr || !route->driven()) {
      throw automation::ComError(automation::kDispMemberNotFound, "torvik",
                                 member.name +
                                     " is not served over Alpaca; drop --alpaca to "
                                     "reach it on the in-process driver");
    }

    std::string parameters = "ClientID=" + std::to_string(kClientId) +
                             "&ClientTransactionID=" + std::to_string(++transaction_);
    std::size_t next = 0;
    for (const alpaca::RouteParam& param : route->params) {
      std::string text;
      if (!param.forwarded) {
        text = UnforwardedText(param.type);
      } else if (next < args.size()) {
        try {
          text = ParameterText(param.type, args[next++]);
        } catch (const automation::ComError&) {
          throw automation::ComError(
              diag::ErrInvalidValue, "torvik",
              param.name + " is not a " + std::string(alpaca::ValueTypeText(param.type)));
        }
      } else {
        continue;  // the server says what is missing
      }
      parameters += "&" + param.name + "=" + FormEncode(text);
    }

    const std::string target = "/api/v1/telescope/" + std::to_string(device_) + "/" + route->path;
    const HttpAnswer answer = route->verb == alpaca::Verb::Get
                                  ? HttpRequest(server_, "GET", target + "?" + parameters)
                                  : HttpRequest(server_, "PUT", target, parameters);
    // Alpaca answers a value it cannot take (a NaN, a number out of the
    // parameter's range) with 400, which is the invalid value the driver
    // itself raises in-process.
    if (answer.status == 400) {
      throw automation::ComError(kAlpacaInvalidValue, Where(),
                                 "HTTP 400 for " + target + ": " + answer.body.substr(0, 200));
    }
    if (answer.status != 200) {
      throw HttpFailure("HTTP " + std::to_string(answer.status) + " from " + server_.url() +
                        target + ": " + answer.body.substr(0, 200));
    }
    boost::json::error_code error;
    const boost::json::value reply = boost::json::parse(answer.body, error);
    if (error || !reply.is_object()) {
      throw HttpFailure("the answer of " + server_.url() + target + " is not JSON");
    }
    const auto& object = reply.get_object();
    std::int32_t number = 0;
    if (const auto* found = object.if_contains("ErrorNumber"); found && found->is_int64()) {
      number = static_cast<std::int32_t>(found->get_int64());
    }
    if (number != 0) {
      std::string message;
      if (const auto* found = object.if_contains("ErrorMessage"); found && found->is_string()) {
        message = std::string(found->get_string());
      }
      throw automation::ComError(number, Where(), message);
    }
    const auto* value = object.if_contains("Value");
    return value ? FromJson(*value) : Variant();
  }

 private:
  static constexpr int kClientId = 4242;
  static constexpr std::int32_t kAlpacaInvalidValue = 0x401;

  ServerAddress server_;
  int device_;
  std::uint32_t transaction_ = 0;
};

bool IsNotConnected(const automation::ComError& error) {
  return error.hresult() == diag::ErrNotConnected || error.hresult() == 0x407;
}

}  // namespace

void AddMountOptions(CLI::App& command, MountOptions& options) {
  command
      .add_option("--alpaca", options.alpaca,
                  "Work on a running Alpaca server, http://HOST:PORT, instead of the driver "
                  "in this process")
      ->type_name("URL")
      ->check([](const std::string& text) -> std::string {
        return ParseServerAddress(text) ? std::string()
                                        : "not a server address like http://HOST:PORT: " + text;
      });
  command
      .add_option("--mount,--device", options.device,
                  "The mount: the profile's mount N in this process, or the server's "
                  "telescope N with --alpaca")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  command.add_flag("--reset", options.reset,
                   "In this process: connect as other programs do, stopping the mount first "
                   "(with \"ResetMount\" on) and sending the guide speed; without it the "
                   "command leaves a slew, a move and the guide speed as it finds them");
}

const automation::TypeInfo& MemberTable() {
  return driver::Telescope::Members();
}

const automation::MemberInfo* FindMember(std::string_view name) {
  const auto id = MemberTable().Find(name);
  return id ? MemberTable().Member(*id) : nullptr;
}

void MountSession::Connect() {
  const automation::MemberInfo* member = FindMember("Connected");
  const Variant value(true);
  InvokeOnce(*member, InvokeKind::PropertyPut, std::span(&value, 1));
  connected_here_ = true;
}

Variant MountSession::Invoke(const automation::MemberInfo& member, InvokeKind kind,
                             std::span<const Variant> args) {
  try {
    return InvokeOnce(member, kind, args);
  } catch (const automation::ComError& error) {
    // The driver checks the connection before it sends anything, so the
    // member can be tried again once connected.
    if (!IsNotConnected(error) || connected_here_ ||
        automation::EqualsIgnoreCase(member.name, "Connected")) {
      throw;
    }
  }
  Connect();
  return InvokeOnce(member, kind, args);
}

Variant MountSession::Get(std::string_view name) {
  return Invoke(*FindMember(name), InvokeKind::PropertyGet, {});
}

void MountSession::Put(std::string_view name, Variant value) {
  Invoke(*FindMember(name), InvokeKind::PropertyPut, std::span(&value, 1));
}

Variant MountSession::Call(std::string_view name, std::initializer_list<Variant> args) {
  return Invoke(*FindMember(name), InvokeKind::Method, std::span(args.begin(), args.size()));
}

std::unique_ptr<MountSession> OpenSession(const MountOptions& options) {
  if (!options.alpaca.empty()) {
    auto server = ParseServerAddress(options.alpaca);
    if (!server) throw std::invalid_argument("not a server address: " + options.alpaca);
    return std::make_unique<AlpacaSession>(std::move(*server), options.device);
  }
  // Nothing is asked of any mount on a profile that does not read: its
  // defaults would send the commands to some other controller.
  const std::filesystem::path profile = platform::ProfileStore::ActivePath();
  if (const auto damage = platform::ProfileStore(profile).Damage()) {
    ReportFailure(damage->Describe() + "; mend or remove it (or name a server with --alpaca)",
                  kExitFailure);
    throw CommandExit{kExitFailure};
  }
  if (auto found = FindServer(profile, options.device)) {
    std::cerr << "torvik: through " << found->address.url() << ", the torvik serve of this "
              << "profile (telescope " << found->device << ")\n";
    return std::make_unique<AlpacaSession>(std::move(found->address), found->device);
  }
  return std::make_unique<LocalSession>(options.device, options.reset);
}

}  // namespace torvik::cli
