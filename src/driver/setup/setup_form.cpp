/*
 * Moves settings and site data between the Telescope and the dialog's controls, and runs what its
 * buttons do. Load remembers the connection and fills the view; the handlers then read the boxes
 * back through the view, validate them and pass them to the driver. A changed site splits "&Okay"
 * in two: OkayClick stops at a question and Answer finishes the work, with awaiting_answer_
 * blocking both buttons in between. Errors the driver raises in these steps are caught and shown
 * on the view. Unload ends the dialog by giving back the remembered connection.
 */
#include "driver/setup/setup_form.hpp"

#include <array>
#include <cmath>
#include <exception>
#include <utility>

#include "automation/com_error.hpp"
#include "automation/runtime.hpp"
#include "driver/mount_context.hpp"
#include "driver/setting_names.hpp"
#include "driver/telescope.hpp"
#include "platform/util.hpp"
#include "torvik/version.hpp"

namespace torvik::driver::setup {
namespace {

using platform::MessageBoxRequest;
using platform::MsgBoxButtons;
using platform::MsgBoxIcon;
using platform::MsgBoxResult;

// Indexed by the Control enumerators, so the order here must be theirs: a new control needs its
// name at the same position in both lists. A name left out would shift the later ones and leave
// the last entry empty.
constexpr std::array<std::string_view, kControlCount> kNames{
    "octet0",         "octet1",        "octet2",       "octet3",         "lblConnectStatus",
    "btnConnect",     "lstPollSecs",   "txtLatDeg",    "txtLatMin",      "cmbNS",
    "txtLongDeg",     "txtLongMin",    "cmbEW",        "txtTimezone",    "chkSaveChanges",
    "chkResetMount",  "chkSoftErrors", "lstGuideRate", "lblFirmwareVer", "lblDriverVer",
    "lblPlatformVer", "lblPort",       "btnOK",        "frmSetup",
};

// The position in this array is the index ValidateOctet takes, and the order in which the parts of
// the address fill the boxes.
constexpr std::array<Control, 4> kOctets{Control::Octet0, Control::Octet1, Control::Octet2,
                                         Control::Octet3};
// The status routine colours the label and the seven site controls, in
// this order.
constexpr std::array<Control, 8> kStatusControls{
    Control::ConnectStatus, Control::LongDeg, Control::LongMin, Control::EW,
    Control::LatDeg,        Control::LatMin,  Control::NS,      Control::Timezone};

std::string VersionText() {
  return std::to_string(kVersionMajor) + "." + std::to_string(kVersionMinor) + "." +
         std::to_string(kVersionRevision);
}

// A check box takes 0, 1 and 2 only, as a check box's Value does.
std::int16_t CheckValue(std::int16_t value) {
  if (value < 0 || value > 2) throw automation::RuntimeError(380, "Invalid property value");
  return value;
}

// The locale's general number conversion of a double: 9, -5.5.
std::string GeneralNumber(double value) {
  return automation::Variant(value).ToString();
}

// While a handler runs, the boxes the driver shows (soft errors, the
// firmware box) appear on the dialog itself rather than nowhere.
class BoxesOnTheView final : public platform::UserInterface {
 public:
  // view_ is declared before scope_, so the view is already bound when the scope receives *this.
  explicit BoxesOnTheView(SetupView& view) : view_(view), scope_(*this) {}
  MsgBoxResult MessageBox(const MessageBoxRequest& request) override {
    view_.Notify(request);
    // Nothing waits for the user here: the driver's call returns at once with the default answer
    // for its set of buttons, while the box is shown later by the view.
    return platform::DefaultAnswer(request.buttons);
  }
  void ShellOpen(const std::string& target) override { view_.Open(target); }

 private:
  SetupView& view_;
  platform::ScopedUserInterface scope_;
};

// The boxes' degrees and whole minutes of an angle's size. Minutes that
// round up to 60 are a whole degree more: 10.9999 shows as 11 and 0, never
// as 10 and 60, which "setplace?" would send as it is.
std::pair<std::string, std::string> WholeMinutes(double value, std::string_view degree_pattern) {
  const double a = std::fabs(value);
  double whole = std::trunc(a);
  // Rounding happens in the formatting, so the test for 60 has to look at the formatted text, not
  // at the raw fraction. 5.25 gives 0.25 * 60 = 15 and passes straight through; 10.9999 gives
  // 59.994, which becomes "60" and is carried into the degrees.
  std::string minutes = platform::FormatNumber(automation::Variant((a - whole) * 60.0), "#0");
  if (automation::Val(minutes) >= 60) {
    whole += 1;
    minutes = "0";
  }
  return {platform::FormatNumber(automation::Variant(whole), degree_pattern), minutes};
}

}  // namespace

std::string_view ControlName(Control control) {
  return kNames[static_cast<std::size_t>(control)];
}

// An exact, case-sensitive match. An unknown or empty name gives no control, and the caller has to
// allow for that.
std::optional<Control> ControlFromName(std::string_view name) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == name) return static_cast<Control>(i);
  }
  return std::nullopt;
}

SetupLinks SetupLinks::FromProfile() {
  SetupLinks links{std::string(kDefaultPlatformWebAddress), std::string(kDefaultSupportEmail)};
  try {
    platform::Profile profile;
    const std::string web =
        profile.GetValue(kProgId, kPlatformWebAddressSetting, settings::kSubKey);
    const std::string mail = profile.GetValue(kProgId, kSupportEmailSetting, settings::kSubKey);
    // Both settings are read before either is taken over, so a failure in the second read leaves
    // both defaults in place. An empty setting counts as not set.
    if (!web.empty()) links.platform_web_address = web;
    if (!mail.empty()) links.support_email = mail;
  } catch (const automation::ComError&) {
    // A profile that cannot be read leaves the defaults; the links still work.
  }
  return links;
}

bool IsNumber(std::string_view text) {
  std::size_t i = 0;
  const auto blank = [&](std::size_t at) {
    return at < text.size() && (text[at] == ' ' || text[at] == '\t');
  };
  const auto digit = [&](std::size_t at) {
    return at < text.size() && text[at] >= '0' && text[at] <= '9';
  };
  while (blank(i)) ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  // Set by digits on either side of the point, so "5." and ".5" are numbers, while "", "-" and "."
  // are not.
  bool digits = false;
  while (digit(i)) ++i, digits = true;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (digit(i)) ++i, digits = true;
  }
  if (!digits) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    // An exponent needs at least one digit of its own: "1e5" and "1e-5" pass, "1e" and "1e+" do
    // not.
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  while (blank(i)) ++i;
  // Whatever is left over makes the text no number, such as the "x" of "12x" or the second point
  // of "1.2.3".
  return i == text.size();
}

MessageBoxRequest ErrorBox(std::int32_t number, std::string_view source,
                           std::string_view description) {
  std::string text = "Error #";
  // The blank stands where a minus sign would: 380 reads "Error # 380 was generated by", and -5
  // reads "Error #-5 was generated by".
  if (number >= 0) text += ' ';
  text += std::to_string(number) + " was generated by " + std::string(source) + ", \r" +
          std::string(description);
  return MessageBoxRequest{.text = std::move(text), .title = "Error"};
}

SetupForm::SetupForm(Telescope& driver, SetupView& view, SetupLinks links)
    : driver_(driver), view_(view), links_(std::move(links)) {}

SetupForm::~SetupForm() {
  Unload();
}

// Call it from a catch block with the current exception, since a null pointer must not be
// rethrown. A ComError keeps its own number, source and help reference, with "" and 0 for missing
// help; other standard exceptions get a fixed number and source.
void SetupForm::ShowError(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const automation::ComError& e) {
    MessageBoxRequest box = ErrorBox(e.hresult(), e.source(), e.description());
    box.help_file = e.help_file().value_or("");
    box.help_context = e.help_context().value_or(0);
    view_.Notify(box);
  } catch (const std::exception& e) {
    view_.Notify(ErrorBox(automation::RuntimeHResult(51), "Torvik", e.what()));
  }
}

void SetupForm::Load() {
  // Read before anything in the dialog can connect or disconnect. Unload compares against this
  // value, which is false until Load has run, so Load has to come first.
  remembered_connected_ = driver_.GetConnected();
  // The lists get their items from the view; nothing is selected yet.
  view_.SetText(Control::NS, "");
  view_.SetText(Control::EW, "");
  FillSetupForm();
}

void SetupForm::FillSetupForm() {
  BoxesOnTheView boxes(view_);
  // Each step on its own: one that fails shows the error box, and the next
  // step runs.
  const auto step = [this](auto&& body) {
    try {
      body();
    } catch (...) {
      ShowError(std::current_exception());
    }
  };
  step([&] { view_.SetValue(Control::ResetMount, CheckValue(driver_.GetResetMount())); });
  step([&] { view_.SetValue(Control::SoftErrors, CheckValue(driver_.GetSoftErrors())); });
  step([&] { view_.SetText(Control::FirmwareVer, driver_.GetFirmwareVersion()); });
  step([&] { view_.SetText(Control::DriverVer, VersionText()); });
  step([&] {
    // Without the utility object the label is cleared and no error is raised.
    const auto& util2 = driver_.Context().state().g_Util2;
    view_.SetText(Control::PlatformVer, util2 ? util2->PlatformVersion() : std::string());
  });
  step([&] {
    if (driver_.GetConnected()) {
      SetConnectStatus("Okay", kStatusFound);
      // Dropped before the reads, so that a failure halfway leaves no remembered site instead of
      // one that no longer matches the boxes.
      shown_site_.reset();
      SetLongitude(driver_.GetSiteLongitude());
      SetLatitude(driver_.GetSiteLatitude());
      view_.SetText(Control::Timezone, GeneralNumber(driver_.SiteTimezone()));
      // Read back from the boxes, not taken from the driver, so that untouched texts later compare
      // exactly equal. A site at 10.26 shows as 10 and 16, which reads back as 10.2667: without
      // this copy that rounding would look like a change by the user.
      shown_site_ =
          ShownSite{GetLongitude(), GetLatitude(), automation::Val(view_.Text(Control::Timezone))};
    } else {
      SetConnectStatus("Unknown", kStatusUnknown);
    }
  });
  step([&] {
    const std::string address = driver_.GetIPAddress();
    std::size_t start = 0;
    for (const Control octet : kOctets) {
      // After the last part, start is one past the end of the address and the loop stops here,
      // before substr could throw. An address with fewer than four parts leaves the remaining
      // boxes as they were; parts beyond the fourth are not shown.
      if (start > address.size()) break;
      const std::size_t dot = address.find('.', start);
      view_.SetText(octet, address.substr(start, dot == std::string::npos ? dot : dot - start));
      start = dot == std::string::npos ? address.size() + 1 : dot + 1;
    }
  });
  step([&] { view_.SetText(Control::ControllerPort, std::to_string(driver_.GetPort())); });
  step([&] { view_.SetText(Control::PollSecs, std::to_string(driver_.GetPollingInterval())); });
  step([&] {
    const std::int16_t index = driver_.GetGuideRateIndex();
    // The guide-rate list has the indexes 0 to 7. A stored index outside them shows the error box
    // and selects nothing, and OkayClick then leaves the stored index alone.
    if (index < 0 || index > 7) throw automation::RuntimeError(380, "Invalid property value");
    view_.SetListIndex(Control::GuideRate, index);
  });
}

void SetupForm::SetConnectStatus(std::string_view text, int state) {
  // A state outside the three known ones changes the caption only and leaves the colours as they
  // are.
  if (state >= kStatusNotFound && state <= kStatusFound) {
    for (const Control control : kStatusControls) view_.SetStatusColour(control, state);
  }
  view_.SetText(Control::ConnectStatus, std::string(text));
}

bool SetupForm::ValidateOctet(int index) {
  // at() throws for an index outside 0 to 3; a negative one turns into a huge unsigned value and
  // is caught the same way.
  const std::string text = view_.Text(kOctets.at(static_cast<std::size_t>(index)));
  if (IsNumber(text)) {
    const double value = automation::Val(text);
    if (value >= 0 && value <= 254) return true;
  }
  view_.Notify(
      MessageBoxRequest{.text = std::string(kOctetText), .title = std::string(kOctetTitle)});
  return false;
}

bool SetupForm::ValidatePollSecs() {
  const std::string text = view_.Text(Control::PollSecs);
  if (IsNumber(text)) {
    const double value = automation::Val(text);
    if (value >= 1 && value <= 300) return true;
  }
  view_.Notify(MessageBoxRequest{.text = std::string(kPollText),
                                 .title = std::string(kPollTitle),
                                 .icon = MsgBoxIcon::Exclamation});
  return false;
}

std::string SetupForm::AddressFromBoxes() const {
  return view_.Text(Control::Octet0) + "." + view_.Text(Control::Octet1) + "." +
         view_.Text(Control::Octet2) + "." + view_.Text(Control::Octet3);
}

// The buttons take part in validation: a box still holding a refused text
// stops the click, as leaving the box would have.
bool SetupForm::PendingValidationsPass() {
  for (int i = 0; i < 4; ++i) {
    // Stops at the first refusal, so one click shows one box at most.
    if (!ValidateOctet(i)) return false;
  }
  return ValidatePollSecs();
}

void SetupForm::CheckClick() {
  if (awaiting_answer_ || !PendingValidationsPass()) return;
  BoxesOnTheView boxes(view_);
  SetConnectStatus("Unknown", kStatusUnknown);
  bool outcome = false;
  try {
    driver_.SetIPAddress(AddressFromBoxes());
    view_.SetBusy(true);
    view_.SetEnabled(Control::Form, false);
    view_.SetEnabled(Control::Connect, false);
    view_.SetEnabled(Control::Ok, false);
    // The address is stored before the connection is tried, so it stays saved even when the
    // controller does not answer.
    driver_.SaveSettings();
    driver_.SetConnected(true);
    // The driver's own state decides the outcome: a call that returns without an error but leaves
    // the driver unconnected still shows as not found.
    outcome = driver_.GetConnected();
  } catch (...) {
    // The page stays usable: the error is shown and the outcome read.
    ShowError(std::current_exception());
    outcome = driver_.GetConnected();
  }
  // Has to run before the final status is set, because filling the form writes "Okay" or "Unknown"
  // into the same label.
  FillSetupForm();
  if (outcome) {
    SetConnectStatus("Found", kStatusFound);
  } else {
    SetConnectStatus("Not found", kStatusNotFound);
  }
  // Reached after a failed attempt too, since the errors above are caught; otherwise the dialog
  // would stay disabled and busy.
  view_.SetEnabled(Control::Connect, true);
  view_.SetEnabled(Control::Ok, true);
  view_.SetEnabled(Control::Form, true);
  view_.SetBusy(false);
}

// Site texts that are not numbers cannot be compared with the controller's
// site, and would go into "setplace?" as they are: they are refused before
// anything is applied.
bool SetupForm::SiteTextsAreNumbers() {
  for (const Control control :
       {Control::LongDeg, Control::LongMin, Control::LatDeg, Control::LatMin, Control::Timezone}) {
    if (!IsNumber(view_.Text(control))) {
      view_.Notify(MessageBoxRequest{.text = std::string(kSiteNumberText),
                                     .title = std::string(kSiteNumberTitle),
                                     .icon = MsgBoxIcon::Exclamation});
      return false;
    }
  }
  return true;
}

void SetupForm::OkayClick() {
  if (awaiting_answer_ || !PendingValidationsPass()) return;
  BoxesOnTheView boxes(view_);
  try {
    // Checked before the first setter, so a refused site text leaves the driver's settings
    // untouched. Without a connection the site boxes are neither checked nor sent.
    if (driver_.GetConnected() && !SiteTextsAreNumbers()) return;
    driver_.SetIPAddress(AddressFromBoxes());
    driver_.SetPollingInterval(
        automation::CInt(automation::Variant(view_.Text(Control::PollSecs))));
    // With nothing selected (a stored index outside the list) the stored
    // index stands.
    if (const auto index = view_.ListIndex(Control::GuideRate)) {
      driver_.SetGuideRateIndex(static_cast<std::int16_t>(*index));
    }
    // Comes after the index has been set, so the speed is read with the new choice in place.
    if (driver_.GetConnected()) driver_.SetGuideRateDeclination(driver_.GetGuideSpeed());
    driver_.SetResetMount(view_.Value(Control::ResetMount));
    driver_.SetSoftErrors(view_.Value(Control::SoftErrors));
    // Saved before the site question comes up: answering No drops the site change only, while the
    // other settings stay applied and stored.
    driver_.SaveSettings();
    if (driver_.GetConnected() && !ApplySiteChange()) return;
  } catch (...) {
    ShowError(std::current_exception());
    // The dialog stays open after an error, but values already handed to the driver are not taken
    // back.
    return;
  }
  view_.Hide();
}

bool SetupForm::ApplySiteChange() {
  const double longitude = GetLongitude();
  const double latitude = GetLatitude();
  const double timezone = automation::Val(view_.Text(Control::Timezone));
  const double site_longitude = driver_.GetSiteLongitude();
  const double site_latitude = driver_.GetSiteLatitude();
  const double site_timezone = driver_.SiteTimezone();
  // Boxes still reading what the dialog showed for the controller's site
  // are no change either: they hold whole minutes, the controller need not.
  const bool as_site =
      longitude == site_longitude && latitude == site_latitude && timezone == site_timezone;
  const bool as_shown = shown_site_ && longitude == shown_site_->longitude &&
                        latitude == shown_site_->latitude && timezone == shown_site_->timezone;
  if (as_site || as_shown) return true;
  // Raised before Ask, because Answer ignores a call that finds it down, even one made by a view
  // from inside Ask. The false returned below keeps OkayClick from hiding the dialog; Answer does
  // that later.
  awaiting_answer_ = true;
  view_.Ask(MessageBoxRequest{.text = std::string(kResetQuestion),
                              .title = std::string(kResetTitle),
                              .buttons = MsgBoxButtons::YesNo,
                              .icon = MsgBoxIcon::Question});
  return false;
}

void SetupForm::Answer(MsgBoxResult answer) {
  if (!awaiting_answer_) return;
  // Lowered before anything is sent, so a second answer does nothing, and after an error "&Okay"
  // can be clicked again.
  awaiting_answer_ = false;
  BoxesOnTheView boxes(view_);
  try {
    // Only Yes sends the site. With any other answer a notice says the change is ignored, and the
    // dialog still closes.
    SendSite(answer == MsgBoxResult::Yes);
  } catch (...) {
    ShowError(std::current_exception());
    return;
  }
  view_.Hide();
}

void SetupForm::SendSite(bool confirmed) {
  if (!confirmed) {
    view_.Notify(MessageBoxRequest{.text = std::string(kResetIgnored),
                                   .title = std::string(kResetTitle),
                                   .icon = MsgBoxIcon::Information});
    return;
  }
  const auto format = [this](Control control, std::string_view pattern) {
    return platform::FormatNumber(automation::Variant(view_.Text(control)), pattern);
  };
  // Degrees and minutes are padded to fixed widths behind the hemisphere letter, while the
  // timezone goes as typed. W 9 5, N 45 30 and -5 give
  // "setplace?longitude=W009+05&latitude=N45+30&timezone=-5".
  driver_.ChangeSite("setplace?longitude=" + view_.Text(Control::EW) +
                     format(Control::LongDeg, "000") + "+" + format(Control::LongMin, "00") +
                     "&latitude=" + view_.Text(Control::NS) + format(Control::LatDeg, "00") + "+" +
                     format(Control::LatMin, "00") + "&timezone=" + view_.Text(Control::Timezone));
}

void SetupForm::AscomClick() {
  view_.Open(links_.platform_web_address);
}

void SetupForm::EmailClick() {
  view_.Open("mailto:" + links_.support_email + "?subject=Torvik Driver [" + VersionText() + "]");
}

void SetupForm::Unload() {
  if (unloaded_) return;
  // Set first, so the work is done once although both an explicit close and the destructor call
  // it.
  unloaded_ = true;
  awaiting_answer_ = false;
  try {
    if (driver_.GetConnected() != remembered_connected_)
      driver_.SetConnected(remembered_connected_);
  } catch (const automation::ComError&) {
    // Closing never fails; a connect that fails here leaves the driver
    // disconnected, which the client sees at its next call.
  }
}

double SetupForm::GetLongitude() const {
  const std::string degrees = view_.Text(Control::LongDeg);
  const std::string minutes = view_.Text(Control::LongMin);
  // Text that is no number counts as 0, which cannot be told from a real 0; OkayClick therefore
  // checks the texts before it compares sites.
  if (!IsNumber(degrees) || !IsNumber(minutes)) return 0;
  const double value = automation::Val(degrees) + automation::Val(minutes) / 60.0;
  // The letter carries the sign: W with 10 and 30 gives -10.5. Anything but "W", the empty text
  // included, counts as east.
  return view_.Text(Control::EW) == "W" ? -value : value;
}

void SetupForm::SetLongitude(double value) {
  // The sign goes into the letter and the boxes hold the size alone: -5.5 becomes W, 5 and 30, and
  // 0 counts as east.
  view_.SetText(Control::EW, value < 0 ? "W" : "E");
  const auto [degrees, minutes] = WholeMinutes(value, "##0");
  view_.SetText(Control::LongDeg, degrees);
  view_.SetText(Control::LongMin, minutes);
}

double SetupForm::GetLatitude() const {
  const std::string degrees = view_.Text(Control::LatDeg);
  const std::string minutes = view_.Text(Control::LatMin);
  if (!IsNumber(degrees) || !IsNumber(minutes)) return 0;
  const double value = automation::Val(degrees) + automation::Val(minutes) / 60.0;
  // South is negative, as west is for the longitude; anything but "S" counts as north.
  return view_.Text(Control::NS) == "S" ? -value : value;
}

void SetupForm::SetLatitude(double value) {
  view_.SetText(Control::NS, value < 0 ? "S" : "N");
  const auto [degrees, minutes] = WholeMinutes(value, "#0");
  view_.SetText(Control::LatDeg, degrees);
  view_.SetText(Control::LatMin, minutes);
}

}  // namespace torvik::driver::setup
