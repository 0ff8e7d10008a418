// The setup dialog as a form session: SetupForm on a view that keeps the
// controls in a snapshot, for a dialog drawn in a browser (the server's
// setup page, and SetupDialog through the process's form host).
#pragma once

#include <memory>

#include "driver/setup/setup_form.hpp"
#include "platform/form.hpp"

namespace torvik::driver::setup {

inline constexpr std::string_view kCaption = "Torvik Driver Setup";

// A SetupView over a snapshot: what the logic sets is what the page draws.
class SnapshotView final : public SetupView {
 public:
  SnapshotView();

  std::string Text(Control control) const override;
  void SetText(Control control, std::string text) override;
  std::int16_t Value(Control control) const override;
  void SetValue(Control control, std::int16_t value) override;
  std::optional<int> ListIndex(Control control) const override;
  void SetListIndex(Control control, std::optional<int> index) override;
  void SetStatusColour(Control control, int state) override;
  void SetEnabled(Control control, bool enabled) override;
  void SetBusy(bool busy) override;
  void Notify(const platform::MessageBoxRequest& box) override;
  void Ask(const platform::MessageBoxRequest& box) override;
  void Hide() override;
  void Open(const std::string& target) override;

  // Takes the user's edits to the controls the user can change.
  void Apply(const platform::FormEdits& edits);
  // The snapshot, with the boxes and links since the last one.
  platform::FormSnapshot Take();
  bool hidden() const { return snapshot_.closed; }

 private:
  platform::FormControl& At(Control control);
  const platform::FormControl& At(Control control) const;

  platform::FormSnapshot snapshot_;
};

class SetupSession final : public platform::FormSession {
 public:
  explicit SetupSession(Telescope& driver, SetupLinks links = SetupLinks::FromProfile());
  // Holds the driver object for the life of the session: a page left open
  // must not outlive the object it edits.
  explicit SetupSession(std::shared_ptr<Telescope> driver,
                        SetupLinks links = SetupLinks::FromProfile());

  std::string Caption() const override { return std::string(kCaption); }
  platform::FormSnapshot Load() override;
  platform::FormSnapshot Act(std::string_view action, std::string_view control,
                             const platform::FormEdits& edits,
                             std::optional<platform::MsgBoxResult> answer) override;
  void Close() override;
  bool closed() const override { return closed_; }

 private:
  std::shared_ptr<Telescope> keep_;
  SnapshotView view_;
  SetupForm form_;
  bool closed_ = false;
};

}  // namespace torvik::driver::setup
