// The run file `torvik serve` keeps beside its profile while it serves
// ("profile.toml.server", the server's URL on one line). A mount command
// that finds it goes through that server rather than opening a second
// connection to a controller the server is driving, whose connect would
// stop another program's slew.
//
// A server killed with SIGKILL leaves its file behind. Such a file is
// never trusted: the URL must answer, and list a device whose UniqueID is
// the one this profile keeps for the mount, before anything goes there.
// A stale file is left alone (the next server replaces it), so a command
// never races a server that is just writing its own.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "cli/http_client.hpp"

namespace torvik::cli {

std::filesystem::path RunFilePath(const std::filesystem::path& profile);

// Written by `torvik serve` once it listens; removed when it ends, unless
// another server of the same profile has written its own meanwhile.
class ServerRunFile {
 public:
  // Throws std::filesystem::filesystem_error when the file cannot be
  // written.
  ServerRunFile(const std::filesystem::path& profile, std::string url);
  ServerRunFile(const ServerRunFile&) = delete;
  ServerRunFile& operator=(const ServerRunFile&) = delete;
  ~ServerRunFile();

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::string url_;
};

// The URL a client on this machine reaches a server bound to `bind` on
// `port` at: an unspecified address is reached on loopback.
std::string LocalUrl(const std::string& bind, unsigned port);

struct FoundServer {
  ServerAddress address;
  int device = 0;  // the server's telescope that is the profile's mount
};

// A live server of this profile that serves the profile's mount `mount`,
// as the run file beside `profile` names it; nothing when there is no
// file, its URL does not answer, or the server does not serve that mount.
std::optional<FoundServer> FindServer(const std::filesystem::path& profile, int mount);

}  // namespace torvik::cli
