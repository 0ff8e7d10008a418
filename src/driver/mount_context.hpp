// A mount's context: everything below the Telescope objects that belongs
// to one controller. Its trace and error switches and trace list (diag),
// its link with the one transfer control, watchdog and line of requests
// (link), the platform objects and the settings that the latest creation
// or setup dialog decided, and the profile section its settings live in.
//
// This is where the design departs from one state per process. The
// interface's objects made by ProgID share one process-wide state (the
// last creation's switches rule them all, and one transfer runs at a time
// in the process); they still do, through the default context. A server
// with several mounts cannot live with that: one mount's soft errors would
// turn on another's, and one hung controller would stall every mount. So
// each mount it serves has a context of its own, and its objects keep to
// it.
//
// The apartment stays one per process: its thread only switches between
// calls' fibers, which wait without holding it, and a mount's calls wait
// only in its own context's link. One thread keeps every driver object,
// timer and transfer control free of locks, which a thread per mount would
// not, for no gain: a call's own work takes microseconds.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "diag/trace.hpp"
#include "link/request.hpp"
#include "platform/profile.hpp"
#include "platform/util.hpp"

namespace torvik::driver {

class Telescope;

inline constexpr std::string_view kDefaultPlatformWebAddress = "https://ascom-standards.org/";
inline constexpr std::string_view kDefaultSupportEmail = "torvik-support@example.org";

// What the driver itself keeps for a context: the platform objects that
// its Telescope objects share, and the settings that are the context's.
struct ContextState {
  std::shared_ptr<platform::Util> g_Util;
  std::shared_ptr<platform::Util2> g_Util2;
  std::shared_ptr<platform::Profile> g_Profile;
  std::int16_t g_ResetMount = 1;
  // Set by a host that joins a mount other programs may be driving (the
  // command line's one-off commands): a connect then neither stops the
  // mount nor re-sends the guide speed, whatever "ResetMount" says. Never
  // stored, so the profile still says what it says to every other program.
  bool connect_as_found = false;
  // Named in the boxes of a creation that finds no platform.
  std::string g_PlatformWebAddress{kDefaultPlatformWebAddress};
};

class MountContext {
 public:
  // The context of the objects made in-process by ProgID: mount 0's
  // section, the default diagnostics and link.
  static std::shared_ptr<MountContext> Default();
  // A context of its own for mount `mount` (its profile section), with its
  // own diagnostics and link.
  static std::shared_ptr<MountContext> Make(int mount);

  MountContext(const MountContext&) = delete;
  MountContext& operator=(const MountContext&) = delete;

  int mount() const { return mount_; }
  // The profile sub-key its settings live under.
  const std::string& settings_subkey() const { return subkey_; }
  diag::Diagnostics& diag() { return *diag_; }
  link::Link& link() { return *link_; }
  ContextState& state() { return state_; }

  // As a new process has it. Only between objects: nothing may be using
  // its link.
  void Reset();

 private:
  struct Owned;
  MountContext(int mount, std::unique_ptr<Owned> owned, diag::Diagnostics& diag, link::Link& link);

  int mount_;
  std::string subkey_;
  std::unique_ptr<Owned> owned_;
  diag::Diagnostics* diag_;
  link::Link* link_;
  ContextState state_;
};

// The default context's state, and its reset (for tests and the hosts that
// run objects one after another).
ContextState& Process();
void ResetProcessState();

}  // namespace torvik::driver
