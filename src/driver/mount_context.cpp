/*
 * Builds the contexts Telescope objects work in: a shared one that borrows the process defaults,
 * and separate ones that own their diagnostics and link. Both kinds are used through the same two
 * pointers.
 */
#include "driver/mount_context.hpp"

#include "driver/setting_names.hpp"

namespace torvik::driver {

struct MountContext::Owned {
  // Declared before the link, which is built on it: members are constructed in this order and
  // destroyed in reverse.
  diag::Diagnostics diag;
  link::Link link{diag};
};

MountContext::MountContext(int mount, std::unique_ptr<Owned> owned, diag::Diagnostics& diag,
                           link::Link& link)
    : mount_(mount),
      subkey_(settings::SettingsSubKey(mount)),
      owned_(std::move(owned)),
      diag_(&diag),
      link_(&link) {}

std::shared_ptr<MountContext> MountContext::Default() {
  static const std::shared_ptr<MountContext> context(
      new MountContext(0, nullptr, diag::DefaultDiagnostics(), link::DefaultLink()));
  return context;
}

std::shared_ptr<MountContext> MountContext::Make(int mount) {
  auto owned = std::make_unique<Owned>();
  // Taken before the move; moving the unique_ptr leaves the Owned object in place, so both
  // references stay valid.
  diag::Diagnostics& diag = owned->diag;
  link::Link& link = owned->link;
  return std::shared_ptr<MountContext>(new MountContext(mount, std::move(owned), diag, link));
}

void MountContext::Reset() {
  state_ = ContextState{};
  diag_->Reset();
  link_->Reset();
}

ContextState& Process() {
  return MountContext::Default()->state();
}

void ResetProcessState() {
  MountContext::Default()->Reset();
}

}  // namespace torvik::driver
