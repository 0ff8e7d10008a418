// A dialog whose logic runs on the apartment while it is drawn elsewhere
// (a browser page): the logic keeps its controls' state in a snapshot, the
// drawing side sends the user's edits with each action and draws the
// snapshot it gets back. Nothing here knows which dialog it is.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/user_interface.hpp"

namespace torvik::platform {

struct FormControl {
  std::string text;        // a box's text, a label's caption, a list's shown item
  std::int16_t value = 0;  // a check box: 0, 1 or 2 (greyed)
  std::optional<int> list_index;
  bool enabled = true;
  std::optional<int> status;  // a status colour, -1, 0 or 1, once one is set
};

struct FormSnapshot {
  std::map<std::string, FormControl, std::less<>> controls;
  // Boxes with an OK button, to be shown in this order.
  std::vector<MessageBoxRequest> notices;
  // A box waiting for its answer (shown after the notices).
  std::optional<MessageBoxRequest> question;
  std::vector<std::string> opened;  // links the logic opened
  bool busy = false;
  bool closed = false;
};

// What the user typed, chose and ticked since the last snapshot.
struct FormEdits {
  std::map<std::string, std::string, std::less<>> texts;
  std::map<std::string, std::int16_t, std::less<>> values;
  std::map<std::string, int, std::less<>> list_indexes;
};

// One open dialog. Every call runs on the apartment.
class FormSession {
 public:
  FormSession() = default;
  FormSession(const FormSession&) = delete;
  FormSession& operator=(const FormSession&) = delete;
  virtual ~FormSession() = default;

  virtual std::string Caption() const = 0;
  // The snapshot as loaded, with the boxes the load showed.
  virtual FormSnapshot Load() = 0;
  // Applies the edits, runs the action on `control` ("validate", "click",
  // "answer" with `answer`, "close"), and gives the new snapshot; each
  // snapshot carries the boxes shown since the one before.
  virtual FormSnapshot Act(std::string_view action, std::string_view control,
                           const FormEdits& edits, std::optional<MsgBoxResult> answer) = 0;
  // The close box: applies nothing.
  virtual void Close() = 0;
  virtual bool closed() const = 0;
};

// What a host raises when it cannot show a dialog or nobody answered it;
// the text says which, for the caller to pass on.
class FormHostError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Runs a dialog modally for an in-process caller: shows it, and returns
// once the session is closed. The process installs the host that can draw
// dialogs; without one, RunModal raises an error rather than waiting.
class FormHost {
 public:
  FormHost() = default;
  FormHost(const FormHost&) = delete;
  FormHost& operator=(const FormHost&) = delete;
  virtual ~FormHost() = default;
  virtual void RunModal(FormSession& session) = 0;
};

// The host in use; null when none is installed.
FormHost* CurrentFormHost();

class ScopedFormHost {
 public:
  explicit ScopedFormHost(FormHost& host);
  ScopedFormHost(const ScopedFormHost&) = delete;
  ScopedFormHost& operator=(const ScopedFormHost&) = delete;
  ~ScopedFormHost();

 private:
  FormHost* previous_;
};

}  // namespace torvik::platform
