/*
 * Broadcasts one discovery datagram per address family, or sends one to a chosen address, then
 * asks the servers that answered for their description and device list over HTTP. The command's
 * callback runs RunDiscover, which calls Listen for the addresses and then Describe on each in
 * turn, so the HTTP requests start only once the wait is over. A server whose HTTP queries fail
 * stays in the result with the reason beside it. The gathered records are printed as JSON or as
 * text, and an empty result still ends with kExitOk.
 */
#include "cli/discover_command.hpp"

#include <array>
#include <boost/asio/ip/udp.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <functional>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "alpaca/discovery.hpp"
#include "cli/exit_status.hpp"
#include "cli/http_client.hpp"
#include "cli/run_command.hpp"
#include "cli/values.hpp"
#include "platform/apartment.hpp"

namespace torvik::cli {
namespace {

using boost::asio::ip::udp;

// The option parser writes into these fields, so the defaults hold for an option left out. The
// checks in AddDiscoverCommand bound the values before Listen uses them.
struct DiscoverArguments {
  int discovery_port = alpaca::kDiscoveryPort;
  // Empty means no single target: Listen then tries the IPv4 broadcast and the IPv6 group.
  std::string send_to;
  int wait_ms = 1000;
  bool json = false;
};

struct Device {
  std::string name;
  std::string type;
  std::int64_t number = 0;
  std::string unique_id;
};

// Listen supplies the address and Describe the rest. Strings the server left out stay empty, which
// the text output uses to drop the version and the location.
struct Found {
  ServerAddress server;
  std::string server_name;
  std::string manufacturer;
  std::string version;
  std::string location;
  std::vector<Device> devices;
  // Also set for a status other than 200 or a malformed body. Fields read before the failure keep
  // their values.
  std::string problem;  // the management API did not answer
};

// A missing key and a value that is not a string both give an empty string, so incomplete metadata
// does not keep a server off the list.
std::string Text(const boost::json::object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  return value && value->is_string() ? std::string(value->get_string()) : std::string();
}

// Returns a copy of the "Value" member, since the parsed reply dies with this function. A bad
// status, a body that does not parse and a missing "Value" all become HttpFailure, the type
// Describe catches.
boost::json::value ManagementValue(const ServerAddress& server, std::string_view member) {
  const HttpAnswer answer =
      HttpRequest(server, "GET", "/management/v1/" + std::string(member) + "?ClientID=4242");
  if (answer.status != 200) {
    throw HttpFailure(std::string(member) + ": HTTP " + std::to_string(answer.status));
  }
  boost::json::error_code error;
  const auto reply = boost::json::parse(answer.body, error);
  if (error || !reply.is_object() || !reply.get_object().contains("Value")) {
    throw HttpFailure(std::string(member) + ": the answer is not Alpaca JSON");
  }
  return reply.get_object().at("Value");
}

// Both queries share one try block: if the first fails the second is not sent, and if only the
// second fails the names already read are kept beside the problem. The failure stays in this
// record, so the next server is still asked.
void Describe(Found& found) {
  try {
    const auto description = ManagementValue(found.server, "description");
    if (description.is_object()) {
      const auto& object = description.get_object();
      found.server_name = Text(object, "ServerName");
      found.manufacturer = Text(object, "Manufacturer");
      found.version = Text(object, "ManufacturerVersion");
      found.location = Text(object, "Location");
    }
    const auto devices = ManagementValue(found.server, "configureddevices");
    if (devices.is_array()) {
      for (const auto& item : devices.get_array()) {
        if (!item.is_object()) continue;
        const auto& object = item.get_object();
        Device device;
        device.name = Text(object, "DeviceName");
        device.type = Text(object, "DeviceType");
        // A number that is missing or not an integer leaves the default 0 in the record.
        if (const auto* number = object.if_contains("DeviceNumber"); number && number->is_int64()) {
          device.number = number->get_int64();
        }
        device.unique_id = Text(object, "UniqueID");
        found.devices.push_back(device);
      }
    }
  } catch (const HttpFailure& failure) {
    found.problem = failure.what();
  }
}

// Sends the discovery datagram and gathers the answers until the wait is
// over; the apartment's timer ends the wait, so no clock is read here.
std::vector<ServerAddress> Listen(const DiscoverArguments& arguments) {
  platform::Apartment& apartment = platform::Apartment::Current();
  const auto port = static_cast<std::uint16_t>(arguments.discovery_port);
  std::vector<ServerAddress> servers;
  std::set<std::pair<std::string, std::uint16_t>> seen;
  std::vector<std::unique_ptr<udp::socket>> sockets;

  // Keeps the socket only if the send worked. No bind is needed: the send gives the socket a local
  // port, and the answers come back to that port.
  const auto open = [&](udp protocol, const udp::endpoint& to) {
    auto socket = std::make_unique<udp::socket>(apartment.io());
    boost::system::error_code error;
    socket->open(protocol, error);
    if (error) return;
    // The system refuses a send to the broadcast address without this option. Its error is not
    // looked at here, because send_to overwrites the variable and a refusal shows there.
    socket->set_option(boost::asio::socket_base::broadcast(true), error);
    socket->send_to(boost::asio::buffer(alpaca::kDiscoveryMessage), to, 0, error);
    // A host without IPv6, or without a route for the broadcast, simply
    // finds nothing that way.
    if (error) return;
    sockets.push_back(std::move(socket));
  };
  if (!arguments.send_to.empty()) {
    // This overload throws on text that is no address; the check on --send-to has already turned
    // such text away.
    const auto address = boost::asio::ip::make_address(arguments.send_to);
    open(address.is_v6() ? udp::v6() : udp::v4(), udp::endpoint(address, port));
  } else {
    open(udp::v4(), udp::endpoint(boost::asio::ip::address_v4::broadcast(), port));
    open(udp::v6(),
         udp::endpoint(boost::asio::ip::make_address(std::string(alpaca::kDiscoveryGroup)), port));
  }

  // Sized once, after the last socket is open: each pending receive refers to its own elements, so
  // these vectors must not be resized while receives are pending.
  std::vector<udp::endpoint> senders(sockets.size());
  std::vector<std::array<char, 512>> buffers(sockets.size());
  // Arms one receive on socket i, and its handler arms the next, so a socket goes on collecting
  // until an error, such as the one from the close below, ends the chain. An unusable datagram is
  // skipped without ending it.
  std::function<void(std::size_t)> receive = [&](std::size_t i) {
    sockets[i]->async_receive_from(
        boost::asio::buffer(buffers[i]), senders[i],
        [&, i](const boost::system::error_code& error, std::size_t size) {
          if (error) return;
          boost::json::error_code parse_error;
          const auto reply =
              boost::json::parse(std::string_view(buffers[i].data(), size), parse_error);
          const auto* port_value = !parse_error && reply.is_object()
                                       ? reply.get_object().if_contains("AlpacaPort")
                                       : nullptr;
          // The range is tested before the cast to 16 bits, where 70000 would come out as 4464. A
          // port sent as a string is not an int64 and is skipped too.
          if (port_value && port_value->is_int64() && port_value->get_int64() > 0 &&
              port_value->get_int64() <= 65535) {
            ServerAddress server{senders[i].address().to_string(),
                                 static_cast<std::uint16_t>(port_value->get_int64())};
            // The host is the datagram's sender; only the port comes from its text. A repeated
            // answer with the same pair is dropped, but a server heard over both IPv4 and IPv6
            // appears twice, as its address texts differ.
            if (seen.emplace(server.host, server.port).second) servers.push_back(server);
          }
          receive(i);
        });
  };
  for (std::size_t i = 0; i < sockets.size(); ++i) receive(i);

  bool over = false;
  const int owner = 0;
  // The address of the local and the id 1 name the timer, so KillTimer is given the same pair. The
  // callback sets a plain bool, so it has to run on this thread, while the loop below waits.
  apartment.SetTimer(&owner, 1, arguments.wait_ms, [&] {
    over = true;
    apartment.KillTimer(&owner, 1);
  });
  while (!over) apartment.WaitForEvents();
  for (auto& socket : sockets) socket->close();
  // The cancelled receives finish here, before the buffers go.
  apartment.ProcessPendingEvents();
  return servers;
}

int RunDiscover(const DiscoverArguments& arguments) {
  std::vector<Found> found;
  // Servers are asked one after another, so one that does not respond holds up those behind it
  // until its HTTP request times out.
  for (const ServerAddress& server : Listen(arguments)) {
    Found one;
    one.server = server;
    Describe(one);
    found.push_back(std::move(one));
  }
  if (arguments.json) {
    // The comma goes before each element but the first, and no servers at all give an empty array
    // rather than the text message.
    std::string out = "[";
    for (std::size_t i = 0; i < found.size(); ++i) {
      const Found& f = found[i];
      out += (i ? "," : "") + std::string("{\"Address\":") + JsonString(f.server.host) +
             ",\"AlpacaPort\":" + std::to_string(f.server.port) +
             ",\"Url\":" + JsonString(f.server.url()) +
             ",\"ServerName\":" + JsonString(f.server_name) +
             ",\"Manufacturer\":" + JsonString(f.manufacturer) +
             ",\"ManufacturerVersion\":" + JsonString(f.version) +
             ",\"Location\":" + JsonString(f.location) + ",\"Devices\":[";
      for (std::size_t j = 0; j < f.devices.size(); ++j) {
        const Device& d = f.devices[j];
        out += (j ? "," : "") + std::string("{\"DeviceName\":") + JsonString(d.name) +
               ",\"DeviceType\":" + JsonString(d.type) +
               ",\"DeviceNumber\":" + std::to_string(d.number) +
               ",\"UniqueID\":" + JsonString(d.unique_id) + "}";
      }
      out += "]";
      // The key is present only when a query failed, so a script can test for its presence.
      if (!f.problem.empty()) out += ",\"Problem\":" + JsonString(f.problem);
      out += "}";
    }
    std::cout << out << "]\n";
    return kExitOk;
  }
  if (found.empty()) {
    std::cout << "no Alpaca server answered on UDP port " << arguments.discovery_port << "\n";
    return kExitOk;
  }
  for (const Found& f : found) {
    std::cout << f.server.url() << "  " << f.server_name
              << (f.version.empty() ? "" : " " + f.version)
              << (f.location.empty() ? "" : " (" + f.location + ")") << "\n";
    if (!f.problem.empty()) std::cout << "    management API: " << f.problem << "\n";
    for (const Device& d : f.devices) {
      std::cout << "    " << d.type << " " << d.number << "  " << d.name << "  " << d.unique_id
                << "\n";
    }
  }
  return kExitOk;
}

}  // namespace

// The options write into the arguments during parsing, after this function has returned; the
// callback's copy of the shared pointer keeps them alive until then.
void AddDiscoverCommand(CLI::App& app) {
  auto arguments = std::make_shared<DiscoverArguments>();
  CLI::App* command =
      app.add_subcommand("discover", "Find the Alpaca servers on this network and their devices");
  // This range is what lets Listen narrow the port to 16 bits without loss.
  command
      ->add_option("--discovery-port", arguments->discovery_port,
                   "UDP port the servers answer discovery on")
      ->check(CLI::Range(1, 65535))
      ->capture_default_str();
  command
      ->add_option("--send-to", arguments->send_to,
                   "Ask this address only (default: IPv4 broadcast and the IPv6 group " +
                       std::string(alpaca::kDiscoveryGroup) + ")")
      ->type_name("ADDRESS")
      ->check([](const std::string& text) -> std::string {
        // CLI11 takes an empty string from a check as acceptance and other text as the error to
        // show.
        boost::system::error_code error;
        boost::asio::ip::make_address(text, error);
        return error ? "not an IP address: " + text : std::string();
      });
  command->add_option("--wait", arguments->wait_ms, "Milliseconds to wait for answers")
      ->check(CLI::Range(10, 60000))
      ->capture_default_str();
  command->add_flag("--json", arguments->json, "As JSON");
  command->footer(
      "Examples:\n  torvik discover\n  torvik discover --json\n"
      "  torvik discover --send-to 127.0.0.1 --discovery-port 32227");
  command->callback([arguments] { RunCommand([&] { return RunDiscover(*arguments); }); });
}

}  // namespace torvik::cli
