// The setup dialog's logic, apart from how it is drawn: the load handler,
// FillSetupForm, SetConnectStatus, "&Check", "&Okay", the site change, the
// validation rules and the two links. It works only through the Telescope
// that opened it and a SetupView, which holds the controls; the server's
// page and the tests' fake view are two such views.
//
//   SetupForm form(telescope, view, SetupLinks::FromProfile());
//   form.Load();            // fills the view
//   form.OkayClick();       // may stop at a question: view.Ask(...)
//   form.Answer(MsgBoxResult::Yes);
//   form.Unload();          // gives back the connection state it found
//
// Everything runs on the driver's apartment, one handler at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "driver/setting_names.hpp"
#include "platform/user_interface.hpp"

namespace torvik::driver {
class Telescope;
}

namespace torvik::driver::setup {

// The controls the logic reads or writes, under their dialog names.
enum class Control {
  Octet0,
  Octet1,
  Octet2,
  Octet3,
  ConnectStatus,  // lblConnectStatus
  Connect,        // btnConnect, "&Check"
  PollSecs,       // lstPollSecs
  LatDeg,
  LatMin,
  NS,
  LongDeg,
  LongMin,
  EW,
  Timezone,
  SaveChanges,  // chkSaveChanges
  ResetMount,   // chkResetMount
  SoftErrors,   // chkSoftErrors
  GuideRate,    // lstGuideRate
  FirmwareVer,
  DriverVer,
  PlatformVer,
  ControllerPort,  // shown beside the address: the server's own addition
  Ok,              // btnOK, "&Okay"
  Form,            // the dialog as a whole (enabled or not)
};
inline constexpr int kControlCount = static_cast<int>(Control::Form) + 1;

// The dialog names ("octet0", "lblConnectStatus", "btnOK", ...), which the
// page uses as element ids.
std::string_view ControlName(Control control);
std::optional<Control> ControlFromName(std::string_view name);

// The status states of SetConnectStatus.
inline constexpr int kStatusNotFound = -1;
inline constexpr int kStatusUnknown = 0;
inline constexpr int kStatusFound = 1;

class SetupView {
 public:
  SetupView() = default;
  SetupView(const SetupView&) = delete;
  SetupView& operator=(const SetupView&) = delete;
  virtual ~SetupView() = default;

  // A text box's text, a label's caption, a list's shown item ("" when
  // nothing is selected).
  virtual std::string Text(Control control) const = 0;
  virtual void SetText(Control control, std::string text) = 0;
  // A check box: 0 unchecked, 1 checked, 2 greyed.
  virtual std::int16_t Value(Control control) const = 0;
  virtual void SetValue(Control control, std::int16_t value) = 0;
  // The guide-rate list's selected index; none when nothing is selected.
  virtual std::optional<int> ListIndex(Control control) const = 0;
  virtual void SetListIndex(Control control, std::optional<int> index) = 0;
  // The background of a status-coloured control, by status state.
  virtual void SetStatusColour(Control control, int state) = 0;
  virtual void SetEnabled(Control control, bool enabled) = 0;
  // The hourglass while "&Check" runs.
  virtual void SetBusy(bool busy) = 0;
  // A box with an OK button only: shown, nothing waits for it.
  virtual void Notify(const platform::MessageBoxRequest& box) = 0;
  // A box with a question: the answer comes back through SetupForm::Answer.
  virtual void Ask(const platform::MessageBoxRequest& box) = 0;
  // "&Okay" is done: the dialog goes away.
  virtual void Hide() = 0;
  // The shell's "open" of a web address or a "mailto:" link.
  virtual void Open(const std::string& target) = 0;
};

// The two addresses the links open: settings, read from the profile.
struct SetupLinks {
  std::string platform_web_address;
  std::string support_email;
  static SetupLinks FromProfile();
};

// The setting names, under the driver's "Settings" sub-key.
inline constexpr std::string_view kPlatformWebAddressSetting = settings::kPlatformWebAddress;
inline constexpr std::string_view kSupportEmailSetting = settings::kSupportEmail;

// Texts of the dialog's boxes.
inline constexpr std::string_view kOctetText = "Octet must be between 0 and 254.";
inline constexpr std::string_view kOctetTitle = "IP Address";
// The interval is counted in tenths of a second, and the settings loader
// keeps only 1 to 60 of them: the box says so and holds to the same range.
inline constexpr std::string_view kPollText =
    "Polling Interval must be between 1 and 60 tenths of a second.";
inline constexpr std::string_view kPollTitle = "Polling Interval";
inline constexpr std::string_view kResetQuestion =
    "Change the Longitude, Latitude or Timezone requires the hand controller to be reset. Is it "
    "okay to proceed?";
inline constexpr std::string_view kResetTitle = "Reset Hand Controller";
inline constexpr std::string_view kResetIgnored =
    "Your change to Longitude, Latitude or Timezone will be ignored.";
// Ours: a site text that is not a number is never sent.
inline constexpr std::string_view kSiteNumberText =
    "Latitude, Longitude (degrees and minutes) and Timezone must be numbers.";
inline constexpr std::string_view kSiteNumberTitle = "Site Information";

// "Is a number" as the dialog's checks mean it: blanks around, an optional
// sign, digits with at most one ".", an optional exponent; nothing else.
bool IsNumber(std::string_view text);

// The generic error box of FillSetupForm, also used for the errors the
// driver raises inside "&Check" and "&Okay".
platform::MessageBoxRequest ErrorBox(std::int32_t number, std::string_view source,
                                     std::string_view description);

class SetupForm {
 public:
  SetupForm(Telescope& driver, SetupView& view, SetupLinks links);
  SetupForm(const SetupForm&) = delete;
  SetupForm& operator=(const SetupForm&) = delete;
  ~SetupForm();

  // The load handler: the two site lists, then FillSetupForm. The driver's
  // connection state is remembered here, so that Unload can give it back.
  void Load();
  void FillSetupForm();
  void SetConnectStatus(std::string_view text, int state);

  // Validate handlers: false cancels the change of focus (and showed why).
  bool ValidateOctet(int index);
  bool ValidatePollSecs();

  void CheckClick();
  // Runs up to the reset question when the site changed; Answer goes on.
  void OkayClick();
  bool awaiting_answer() const { return awaiting_answer_; }
  void Answer(platform::MsgBoxResult answer);

  void AscomClick();
  void EmailClick();

  // The close box, or after "&Okay": a connection the dialog made or
  // broke is put back as it was when the dialog loaded.
  void Unload();

  double GetLongitude() const;
  void SetLongitude(double value);
  double GetLatitude() const;
  void SetLatitude(double value);

 private:
  std::string AddressFromBoxes() const;
  bool PendingValidationsPass();
  bool SiteTextsAreNumbers();
  // Steps 7 and 8 of "&Okay"; false when it stopped at the question.
  bool ApplySiteChange();
  void SendSite(bool confirmed);
  void ShowError(const std::exception_ptr& error);

  Telescope& driver_;
  SetupView& view_;
  SetupLinks links_;
  // What the site boxes read as the dialog filled them from the controller.
  struct ShownSite {
    double longitude = 0;
    double latitude = 0;
    double timezone = 0;
  };
  std::optional<ShownSite> shown_site_;
  bool remembered_connected_ = false;
  bool awaiting_answer_ = false;
  bool unloaded_ = false;
};

}  // namespace torvik::driver::setup
