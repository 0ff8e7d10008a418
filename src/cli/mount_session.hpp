// The telescope a command works on, reached one of three ways:
//   --alpaca URL: telescope N of that Alpaca server;
//   a `torvik serve` of this profile that is running (its run file says
//   where): through it, so that its clients' work goes on undisturbed;
//   else the in-process driver with the profile's settings (of mount N,
//   with --mount), which joins the mount as it finds it.
// Each is reached by the members of the driver's one table, so every
// command names members as the interface does and finds their parameters
// there.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "automation/dispatch.hpp"
#include "automation/variant.hpp"

namespace torvik::cli {

struct MountOptions {
  std::string alpaca;  // empty: a running server of this profile, else in-process
  int device = 0;      // the profile's mount N, or the --alpaca server's telescope N
  bool reset = false;  // in-process: connect with the profile's reset and guide speed
};

// --alpaca, --mount (or --device) and --reset on a command that reaches
// the mount.
void AddMountOptions(CLI::App& command, MountOptions& options);

// The driver's member table; a member name no one has is nullptr.
const automation::TypeInfo& MemberTable();
const automation::MemberInfo* FindMember(std::string_view name);

class MountSession {
 public:
  MountSession() = default;
  MountSession(const MountSession&) = delete;
  MountSession& operator=(const MountSession&) = delete;
  virtual ~MountSession() = default;

  // Throws automation::ComError for the mount's failures, with the number
  // the driver or the server gave. A member that fails because the mount
  // is not connected is retried once after connecting it.
  automation::Variant Invoke(const automation::MemberInfo& member, automation::InvokeKind kind,
                             std::span<const automation::Variant> args);

  automation::Variant Get(std::string_view name);
  void Put(std::string_view name, automation::Variant value);
  automation::Variant Call(std::string_view name, std::initializer_list<automation::Variant> args);

  // The controller's state word, from the same status the position comes
  // from where that can be had.
  virtual std::string StateWord() = 0;
  // Who answers, for messages: "the driver" or the server's URL.
  virtual std::string Where() const = 0;

 protected:
  virtual automation::Variant InvokeOnce(const automation::MemberInfo& member,
                                         automation::InvokeKind kind,
                                         std::span<const automation::Variant> args) = 0;
  // Called once, the first time a member says the mount is not connected.
  virtual void Connect();
  bool connected_here() const { return connected_here_; }

 private:
  bool connected_here_ = false;
};

// Throws std::invalid_argument for an --alpaca text that is not a server's
// address, automation::ComError when the driver cannot be created, and
// CommandExit, once said, when the profile it would need is damaged.
std::unique_ptr<MountSession> OpenSession(const MountOptions& options);

}  // namespace torvik::cli
