/*
 * Runs the setup form for a page that sends requests and draws snapshots. Each request goes
 * through Act, which writes the user's edits into the snapshot, calls the matching form handler
 * and returns a copy of the result. The form sees only the SnapshotView, so its boxes, questions
 * and links collect there until Take hands them out. Once the form hides the view, the session
 * closes itself and unloads the form.
 */
#include "driver/setup/setup_session.hpp"

#include <array>

namespace torvik::driver::setup {
namespace {

// The controls whose state the user changes on the page; the rest only
// the logic sets. The two disabled check boxes are not among them.
constexpr std::array<Control, 13> kEditable{
    Control::Octet0, Control::Octet1,   Control::Octet2,    Control::Octet3,  Control::PollSecs,
    Control::LatDeg, Control::LatMin,   Control::NS,        Control::LongDeg, Control::LongMin,
    Control::EW,     Control::Timezone, Control::SoftErrors};

}  // namespace

SnapshotView::SnapshotView() {
  for (int i = 0; i < kControlCount; ++i) {
    // Every control gets an entry here, which lets At use the result of find without a check. The
    // keys are the names from ControlName, so they have to be distinct.
    snapshot_.controls[std::string(ControlName(static_cast<Control>(i)))] = {};
  }
  // A number from the start, as the site check demands, even if the controller's timezone has not
  // been read yet.
  At(Control::Timezone).text = "0";
  At(Control::ConnectStatus).text = "Unknown";
  At(Control::ResetMount).enabled = false;
  At(Control::SaveChanges).enabled = false;
}

platform::FormControl& SnapshotView::At(Control control) {
  return snapshot_.controls.find(ControlName(control))->second;
}

const platform::FormControl& SnapshotView::At(Control control) const {
  return snapshot_.controls.find(ControlName(control))->second;
}

std::string SnapshotView::Text(Control control) const {
  return At(control).text;
}
void SnapshotView::SetText(Control control, std::string text) {
  At(control).text = std::move(text);
}
std::int16_t SnapshotView::Value(Control control) const {
  return At(control).value;
}
void SnapshotView::SetValue(Control control, std::int16_t value) {
  At(control).value = value;
}
std::optional<int> SnapshotView::ListIndex(Control control) const {
  return At(control).list_index;
}
void SnapshotView::SetListIndex(Control control, std::optional<int> index) {
  At(control).list_index = index;
}
void SnapshotView::SetStatusColour(Control control, int state) {
  At(control).status = state;
}
void SnapshotView::SetEnabled(Control control, bool enabled) {
  At(control).enabled = enabled;
}
void SnapshotView::SetBusy(bool busy) {
  snapshot_.busy = busy;
}
void SnapshotView::Notify(const platform::MessageBoxRequest& box) {
  snapshot_.notices.push_back(box);
}
void SnapshotView::Ask(const platform::MessageBoxRequest& box) {
  // Holds one question at a time; a later one would replace it.
  snapshot_.question = box;
}
void SnapshotView::Hide() {
  snapshot_.closed = true;
}
void SnapshotView::Open(const std::string& target) {
  snapshot_.opened.push_back(target);
}

void SnapshotView::Apply(const platform::FormEdits& edits) {
  // Edits to other controls are dropped without notice, so a page cannot overwrite labels such as
  // the connection status.
  for (const Control control : kEditable) {
    const std::string_view name = ControlName(control);
    if (const auto it = edits.texts.find(name); it != edits.texts.end()) {
      // A list shows one of its items or nothing.
      if (control == Control::NS && it->second != "N" && it->second != "S") continue;
      if (control == Control::EW && it->second != "E" && it->second != "W") continue;
      At(control).text = it->second;
    }
    if (const auto it = edits.values.find(name); it != edits.values.end()) {
      // The page can only check or uncheck a box: a 2 sent by it becomes 1, and the greyed state
      // comes from the logic alone.
      At(control).value = it->second == 0 ? 0 : 1;
    }
  }
  const std::string_view guide = ControlName(Control::GuideRate);
  if (const auto it = edits.list_indexes.find(guide); it != edits.list_indexes.end()) {
    // The same range FillSetupForm accepts. Another index, such as -1, is ignored and the earlier
    // selection stays.
    if (it->second >= 0 && it->second <= 7) At(Control::GuideRate).list_index = it->second;
  }
}

platform::FormSnapshot SnapshotView::Take() {
  // Copied before the clearing below, so each notice, link or question goes out in one snapshot
  // only. Texts, colours and the closed state stay for the next one.
  platform::FormSnapshot out = snapshot_;
  snapshot_.notices.clear();
  snapshot_.opened.clear();
  snapshot_.question.reset();
  return out;
}

SetupSession::SetupSession(Telescope& driver, SetupLinks links)
    : form_(driver, view_, std::move(links)) {}

// The driver must not be null, as it is dereferenced here. keep_ is declared before form_, so it
// is set first and destroyed last: the form's destructor still calls the driver.
SetupSession::SetupSession(std::shared_ptr<Telescope> driver, SetupLinks links)
    : keep_(std::move(driver)), form_(*keep_, view_, std::move(links)) {}

platform::FormSnapshot SetupSession::Load() {
  form_.Load();
  return view_.Take();
}

platform::FormSnapshot SetupSession::Act(std::string_view action, std::string_view control,
                                         const platform::FormEdits& edits,
                                         std::optional<platform::MsgBoxResult> answer) {
  // After closing, neither edits nor actions reach the form; the page just learns again that the
  // dialog is gone.
  if (closed_) {
    platform::FormSnapshot done = view_.Take();
    done.closed = true;
    return done;
  }
  // Comes before the action, because the handlers read the boxes from the view and would otherwise
  // judge the old texts.
  view_.Apply(edits);
  const auto which = ControlFromName(control);
  if (action == "validate" && which) {
    switch (*which) {
      case Control::Octet0:
      case Control::Octet1:
      case Control::Octet2:
      case Control::Octet3:
        // Relies on the four octets being consecutive enumerators: Octet2 gives index 2.
        form_.ValidateOctet(static_cast<int>(*which) - static_cast<int>(Control::Octet0));
        break;
      case Control::PollSecs:
        form_.ValidatePollSecs();
        break;
      default:
        break;
    }
  } else if (action == "click" && which == Control::Connect) {
    form_.CheckClick();
  } else if (action == "click" && which == Control::Ok) {
    form_.OkayClick();
  } else if (action == "click" && control == "picASCOM") {
    form_.AscomClick();
  } else if (action == "click" && control == "lblEmail") {
    form_.EmailClick();
  } else if (action == "answer" && answer) {
    form_.Answer(*answer);
  } else if (action == "close") {
    Close();
  }
  // "&Okay" or an answer may have hidden the view; closing here gives the connection back before
  // the page gets its last snapshot.
  if (view_.hidden() && !closed_) Close();
  return view_.Take();
}

void SetupSession::Close() {
  if (closed_) return;
  // Set before Unload, so that a repeated close does nothing.
  closed_ = true;
  form_.Unload();
  view_.Hide();
}

}  // namespace torvik::driver::setup
