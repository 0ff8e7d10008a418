/*
 * Keeps a one-line file naming the server that runs for a profile, and turns it back into an
 * address that has been checked. A ServerRunFile writes the file when constructed and removes it
 * when destroyed, as long as the text in it is still its own. FindServer takes the other side: it
 * reads the same path, parses the URL, fetches the UniqueID the profile stores for the mount, and
 * asks the server for its device list. A failure at any of these steps gives an empty result.
 */
#include "cli/server_run_file.hpp"

#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <fstream>
#include <sstream>
#include <system_error>

#include "alpaca/unique_id.hpp"
#include "automation/com_error.hpp"
#include "driver/setting_names.hpp"
#include "driver/telescope.hpp"
#include "platform/profile.hpp"

namespace torvik::cli {
namespace {

// A live server on this machine answers within milliseconds; a stale URL
// is refused at once. The limit is for an address that swallows packets.
constexpr std::chrono::milliseconds kProbeTimeout{1000};

// A missing file, an unreadable one and an empty first line all give the same empty result.
// getline drops the newline the constructor writes, so the text compares equal to url_.
std::optional<std::string> ReadUrl(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string url;
  if (!in || !std::getline(in, url) || url.empty()) return std::nullopt;
  return url;
}

std::string StoredUniqueId(int mount) {
  try {
    return platform::Profile().GetValue(driver::kProgId, alpaca::kUniqueIdValue,
                                        driver::settings::SettingsSubKey(mount));
  } catch (const automation::ComError&) {
    // FindServer takes an empty ID as a mount without one and stops before sending any request.
    return {};
  }
}

// The server's device number for the telescope of this UniqueID.
std::optional<int> DeviceWithUniqueId(const ServerAddress& server, const std::string& unique_id) {
  HttpAnswer answer;
  try {
    answer = HttpRequest(server, "GET", "/management/v1/configureddevices?ClientID=4242", {},
                         kProbeTimeout);
  } catch (const HttpFailure&) {
    return std::nullopt;
  }
  if (answer.status != 200) return std::nullopt;
  boost::json::error_code error;
  // With an error code, a malformed body is reported in `error` and ends in no device rather than
  // an exception.
  const boost::json::value reply = boost::json::parse(answer.body, error);
  if (error || !reply.is_object()) return std::nullopt;
  const auto* devices = reply.get_object().if_contains("Value");
  if (devices == nullptr || !devices->is_array()) return std::nullopt;
  for (const auto& device : devices->get_array()) {
    if (!device.is_object()) continue;
    const auto& fields = device.get_object();
    const auto* id = fields.if_contains("UniqueID");
    const auto* number = fields.if_contains("DeviceNumber");
    const auto* type = fields.if_contains("DeviceType");
    // The number returned is the server's own, which need not equal the profile's mount number:
    // mount 2 listed with DeviceNumber 0 gives 0.
    if (id && id->is_string() && id->get_string() == unique_id && number && number->is_int64() &&
        type && type->is_string() && type->get_string() == "Telescope") {
      return static_cast<int>(number->get_int64());
    }
  }
  return std::nullopt;
}

}  // namespace

std::filesystem::path RunFilePath(const std::filesystem::path& profile) {
  std::filesystem::path path = profile;
  path += ".server";
  return path;
}

ServerRunFile::ServerRunFile(const std::filesystem::path& profile, std::string url)
    : path_(RunFilePath(profile)), url_(std::move(url)) {
  // Whole or not at all: a command reading it meanwhile sees the old
  // file or this one.
  std::filesystem::path temporary = path_;
  // The process id keeps two servers of one profile from writing into the same temporary file. It
  // lies beside the target, as rename cannot cross file systems.
  temporary += ".tmp-" + std::to_string(::getpid());
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << url_ << '\n';
    // Flushed before the check, since a failed write of buffered text would otherwise surface only
    // in the stream's destructor, which reports nothing.
    out.flush();
    if (!out) {
      throw std::filesystem::filesystem_error("cannot write", temporary,
                                              std::make_error_code(std::errc::io_error));
    }
  }
  std::filesystem::rename(temporary, path_);
}

ServerRunFile::~ServerRunFile() {
  // An empty optional never equals a string, so a file already gone returns here too.
  if (ReadUrl(path_) != url_) return;
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

std::string LocalUrl(const std::string& bind, unsigned port) {
  std::string host = bind;
  if (host == "0.0.0.0") host = "127.0.0.1";
  if (host == "::") host = "::1";
  return ServerAddress{host, static_cast<std::uint16_t>(port)}.url();
}

std::optional<FoundServer> FindServer(const std::filesystem::path& profile, int mount) {
  const auto url = ReadUrl(RunFilePath(profile));
  if (!url) return std::nullopt;
  auto server = ParseServerAddress(*url);
  if (!server) return std::nullopt;
  // A mount never served has no UniqueID yet, so no server serves it.
  const std::string unique_id = StoredUniqueId(mount);
  if (unique_id.empty()) return std::nullopt;
  const auto device = DeviceWithUniqueId(*server, unique_id);
  if (!device) return std::nullopt;
  return FoundServer{std::move(*server), *device};
}

}  // namespace torvik::cli
