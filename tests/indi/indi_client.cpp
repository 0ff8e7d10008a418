/*
 * Speaks INDI's XML over a loopback TCP socket and lets a test wait for what comes back. The
 * constructor connects and starts a reader thread, which cuts complete elements off the incoming
 * bytes, appends them to a list and folds defs and sets into a map of current properties, both
 * under one mutex. Writes go straight from the caller's thread to the socket. Waits scan the list
 * from an index and sleep until more arrives, so a caller takes its mark before it sends and waits
 * from there. The list only grows, so a mark stays valid.
 */
#include "indi_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "automation/text.hpp"

namespace torvik::indi::testing {
namespace {

std::string Trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  // Text that is empty or all whitespace has no first character to keep, and substr would throw on
  // npos.
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// Makes one pass and does not look again at what it has written, so "&amp;lt;" becomes "&lt;" and
// not "<". An ampersand that starts none of the five entities is kept as it is.
std::string Unescape(const std::string& text) {
  static const std::pair<const char*, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    bool replaced = false;
    if (text[i] == '&') {
      for (const auto& [entity, c] : kEntities) {
        const std::string_view e(entity);
        if (text.compare(i, e.size(), e) == 0) {
          out += c;
          i += e.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

// One start tag at `at` ('<' there): its name, attributes and whether it
// closes itself; `at` moves past it. Nothing when the tag is not complete.
struct Tag {
  std::string name;
  std::map<std::string, std::string> attributes;
  bool self_closing = false;
};

std::optional<Tag> ReadTag(const std::string& text, std::size_t& at) {
  const std::size_t end = text.find('>', at);
  // `at` is left alone here, so the caller can keep the text from this '<' and try again when more
  // has arrived.
  if (end == std::string::npos) return std::nullopt;
  std::string inner = text.substr(at + 1, end - at - 1);
  Tag tag;
  // The slash comes off before the name is read, otherwise <message/> would be named "message/".
  if (!inner.empty() && inner.back() == '/') {
    tag.self_closing = true;
    inner.pop_back();
  }
  std::size_t i = 0;
  while (i < inner.size() && !std::isspace(static_cast<unsigned char>(inner[i]))) ++i;
  // A closing tag or an XML declaration keeps its leading '/' or '?' in the name, and TakeElements
  // recognises them by it.
  tag.name = inner.substr(0, i);
  while (i < inner.size()) {
    while (i < inner.size() && std::isspace(static_cast<unsigned char>(inner[i]))) ++i;
    const std::size_t equals = inner.find('=', i);
    if (equals == std::string::npos) break;
    const std::string key = Trim(inner.substr(i, equals - i));
    // The closing quote must be the same character as the opening one, so both kinds work. In
    // name="RA" the '=' is at 4 and the closing quote at 8, so the value is the 8 - 4 - 2 = 2
    // characters from 6. If '=' is the last character, this reads the string's terminating null,
    // no closing quote is found and the loop ends.
    const char quote = inner[equals + 1];
    const std::size_t close = inner.find(quote, equals + 2);
    if (close == std::string::npos) break;
    tag.attributes[key] = Unescape(inner.substr(equals + 2, close - equals - 2));
    i = close + 1;
  }
  at = end + 1;
  return tag;
}

IndiElement MakeElement(const Tag& tag) {
  IndiElement element;
  element.tag = tag.name;
  // A missing attribute becomes an empty string, which is how ReadLoop knows that an update came
  // without a state.
  auto get = [&](const char* key) {
    const auto found = tag.attributes.find(key);
    return found == tag.attributes.end() ? std::string() : found->second;
  };
  element.device = get("device");
  element.name = get("name");
  element.state = get("state");
  element.message = get("message");
  return element;
}

}  // namespace

bool IndiElement::IsUpdate() const {
  // rfind with position 0 can match only at the start, so it is a prefix test. "setNumberVector"
  // passes; "defSwitch", a member, and "delProperty" do not.
  return (tag.rfind("def", 0) == 0 || tag.rfind("set", 0) == 0) && tag.ends_with("Vector");
}

std::string IndiElement::Value(const std::string& member) const {
  const auto found = values.find(member);
  return found == values.end() ? std::string() : found->second;
}

double IndiElement::Number(const std::string& member) const {
  const std::string text = Value(member);
  // NaN keeps a missing or empty member apart from a real 0, as it fails every equality check.
  if (text.empty()) return std::numeric_limits<double>::quiet_NaN();
  // INDI allows sexagesimal numbers ("-2:30:00") beside plain ones.
  double value = 0;
  // Each further part is worth a sixtieth of the one before: "2:30:00" is 2 + 30/60 + 0/3600 =
  // 2.5.
  double scale = 1;
  bool negative = false;
  const char* at = text.c_str();
  while (*at == ' ') ++at;
  // The sign is taken off first and applied to the whole sum. Read as part of the first number it
  // would be lost in "-0:30", which has to give -0.5.
  if (*at == '-') {
    negative = true;
    ++at;
  }
  while (true) {
    char* end = nullptr;
    const double part = std::strtod(at, &end);
    // Nothing more could be read as a number, so the sum so far stands; text that does not begin
    // with a number gives 0.
    if (end == at) break;
    value += part * scale;
    scale /= 60;
    if (*end != ':' && *end != ' ') break;
    at = end + 1;
  }
  return negative ? -value : value;
}

std::vector<IndiElement> TakeElements(std::string& buffer) {
  std::vector<IndiElement> elements;
  // Everything before `consumed` is finished with. It moves past an element only once that element
  // is whole, so a partial one stays in the buffer from its '<' and is parsed afresh on the next
  // call.
  std::size_t consumed = 0;
  while (true) {
    const std::size_t start = buffer.find('<', consumed);
    if (start == std::string::npos) {
      consumed = buffer.size();
      break;
    }
    std::size_t at = start;
    const std::optional<Tag> tag = ReadTag(buffer, at);
    if (!tag) {
      consumed = start;
      break;
    }
    // Declarations and stray closing tags carry no data and are stepped over.
    if (tag->name.empty() || tag->name[0] == '?' || tag->name[0] == '/') {
      consumed = at;
      continue;
    }
    IndiElement element = MakeElement(*tag);
    if (!tag->self_closing) {
      const std::string closing = "</" + tag->name + ">";
      const std::size_t end = buffer.find(closing, at);
      // The closing tag has not arrived yet, so the whole element waits, including any members
      // that are already complete.
      if (end == std::string::npos) {
        consumed = start;
        break;
      }
      // The members: <oneNumber name="RA">2.5</oneNumber>, <defSwitch ...>On</defSwitch>.
      std::size_t inner = at;
      while (true) {
        const std::size_t child = buffer.find('<', inner);
        if (child == std::string::npos || child >= end) break;
        std::size_t after = child;
        const std::optional<Tag> member = ReadTag(buffer, after);
        // The enclosing closing tag lies ahead and has a '>', so ReadTag moves `after` forward and
        // this loop makes progress.
        if (!member || member->name.empty() || member->name[0] == '/') {
          inner = after;
          continue;
        }
        std::string value;
        if (!member->self_closing) {
          const std::size_t member_end = buffer.find("</" + member->name + ">", after);
          // A member whose closing tag lies beyond this element belongs to something else, so
          // reading of members stops.
          if (member_end == std::string::npos || member_end > end) break;
          value = Trim(Unescape(buffer.substr(after, member_end - after)));
          // The 3 is for "</" and ">": with the 9 letters of oneNumber the closing tag is 12
          // characters long.
          after = member_end + member->name.size() + 3;
        }
        const auto name = member->attributes.find("name");
        // A member without a name is dropped, and a repeated name keeps its last value.
        if (name != member->attributes.end()) element.values[name->second] = value;
        inner = after;
      }
      at = end + closing.size();
    }
    elements.push_back(std::move(element));
    consumed = at;
  }
  // The buffer is cut once, at the end, because the positions used in the loop count from its old
  // start.
  buffer.erase(0, consumed);
  return elements;
}

IndiClient::IndiClient(std::uint16_t port) {
  const auto give_up = std::chrono::steady_clock::now() + kIndiHangGuard;
  while (true) {
    // Each attempt gets a new socket, since one whose connect has failed cannot be relied on for
    // another.
    socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) break;
    ::close(socket_);
    socket_ = -1;
    if (std::chrono::steady_clock::now() > give_up) {
      throw std::runtime_error("indiserver does not listen on port " + std::to_string(port));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The thread starts last, when the socket is connected; a constructor that throws has no thread
  // to join.
  reader_ = std::thread([this] { ReadLoop(); });
}

IndiClient::~IndiClient() {
  ::shutdown(socket_, SHUT_RDWR);
  // The shutdown wakes the reader from a blocking recv. Closing waits until it has ended, so that
  // the thread cannot read from a descriptor number that has been given out again.
  reader_.join();
  ::close(socket_);
}

void IndiClient::ReadLoop() {
  std::string buffer;
  char chunk[65536];
  while (true) {
    const ssize_t got = ::recv(socket_, chunk, sizeof chunk, 0);
    // Zero means that the server closed the connection and a negative value is an error; either
    // ends the reader.
    if (got <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(got));
    std::vector<IndiElement> elements = TakeElements(buffer);
    // Only part of an element has arrived, so there is nothing to store and no waiter to wake.
    if (elements.empty()) continue;
    std::lock_guard lock(mutex_);
    for (IndiElement& element : elements) {
      if (element.tag == "delProperty") {
        // A deletion that names no property covers all of them.
        if (element.name.empty()) {
          current_.clear();
        } else {
          current_.erase(element.name);
        }
      } else if (element.IsUpdate()) {
        IndiElement& known = current_[element.name];
        // A new definition starts from nothing, so members of an earlier one do not survive. A set
        // is merged over what is known and may carry only some members.
        if (element.tag.rfind("def", 0) == 0) known = IndiElement{};
        known.tag = element.tag;
        known.device = element.device;
        known.name = element.name;
        // A set may leave out the state, and the earlier one then still holds. The message is
        // replaced each time, even by an empty one.
        if (!element.state.empty()) known.state = element.state;
        known.message = element.message;
        for (const auto& [member, value] : element.values) known.values[member] = value;
      }
      // The move comes last because the map above is filled from the same element.
      received_.push_back(std::move(element));
    }
    arrived_.notify_all();
  }
  // The flag is set under the mutex, so a waiter cannot miss it between its check and going to
  // sleep.
  std::lock_guard lock(mutex_);
  closed_ = true;
  arrived_.notify_all();
}

void IndiClient::Send(const std::string& xml) {
  std::size_t sent = 0;
  while (sent < xml.size()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed connection
    // into an error return instead of a SIGPIPE that would end the test process.
    const ssize_t wrote = ::send(socket_, xml.data() + sent, xml.size() - sent, MSG_NOSIGNAL);
    if (wrote <= 0) throw std::runtime_error("cannot write to indiserver");
    sent += static_cast<std::size_t>(wrote);
  }
}

void IndiClient::GetProperties() {
  Send("<getProperties version=\"1.7\"/>\n");
}

void IndiClient::SetSwitch(const std::string& device, const std::string& property,
                           const std::vector<std::pair<std::string, bool>>& members) {
  std::string xml = "<newSwitchVector device=\"" + automation::EscapeMarkup(device) + "\" name=\"" +
                    automation::EscapeMarkup(property) + "\">";
  // Only the members given are sent; the driver decides what becomes of the others.
  for (const auto& [name, on] : members) {
    xml += "<oneSwitch name=\"" + automation::EscapeMarkup(name) + "\">" + (on ? "On" : "Off") +
           "</oneSwitch>";
  }
  Send(xml + "</newSwitchVector>\n");
}

void IndiClient::SetNumber(const std::string& device, const std::string& property,
                           const std::vector<std::pair<std::string, double>>& members) {
  std::string xml = "<newNumberVector device=\"" + automation::EscapeMarkup(device) + "\" name=\"" +
                    automation::EscapeMarkup(property) + "\">";
  for (const auto& [name, value] : members) {
    std::ostringstream number;
    // Seventeen significant digits carry a double across exactly. The stream's default of six
    // would send 12345.678 as 12345.7.
    number.precision(17);
    number << value;
    xml += "<oneNumber name=\"" + automation::EscapeMarkup(name) + "\">" + number.str() +
           "</oneNumber>";
  }
  Send(xml + "</newNumberVector>\n");
}

void IndiClient::SetText(const std::string& device, const std::string& property,
                         const std::vector<std::pair<std::string, std::string>>& members) {
  std::string xml = "<newTextVector device=\"" + automation::EscapeMarkup(device) + "\" name=\"" +
                    automation::EscapeMarkup(property) + "\">";
  for (const auto& [name, value] : members) {
    xml += "<oneText name=\"" + automation::EscapeMarkup(name) + "\">" +
           automation::EscapeMarkup(value) + "</oneText>";
  }
  Send(xml + "</newTextVector>\n");
}

std::size_t IndiClient::Mark() const {
  std::lock_guard lock(mutex_);
  // The size is the index that the next element will get, so a wait from here sees only later
  // arrivals.
  return received_.size();
}

// The predicate runs with the mutex held, so it must not call Mark, Current or another method that
// locks it.
std::optional<IndiElement> IndiClient::WaitFor(const Predicate& predicate, std::size_t from,
                                               std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  const auto give_up = std::chrono::steady_clock::now() + limit;
  // `next` is kept across wake-ups, so each element is tested once, and a wake-up without news
  // just sleeps again.
  std::size_t next = from;
  while (true) {
    for (; next < received_.size(); ++next) {
      if (predicate(received_[next])) return received_[next];
    }
    // This is checked after the scan, so an element that arrived before the connection closed can
    // still match.
    if (closed_) return std::nullopt;
    if (arrived_.wait_until(lock, give_up) == std::cv_status::timeout) {
      // Elements may have been added while the deadline passed, so they get a last look before the
      // wait fails.
      for (; next < received_.size(); ++next) {
        if (predicate(received_[next])) return received_[next];
      }
      return std::nullopt;
    }
  }
}

std::optional<IndiElement> IndiClient::WaitForState(const std::string& property,
                                                    const std::string& state, std::size_t from,
                                                    std::chrono::milliseconds limit) {
  return WaitFor(
      [&](const IndiElement& element) {
        // The state is the one sent with this very element, not the merged one in current_, so a
        // set that leaves it out does not match.
        return element.IsUpdate() && element.name == property && element.state == state;
      },
      from, limit);
}

bool IndiClient::WaitForDeletion(const std::string& property, std::size_t from,
                                 std::chrono::milliseconds limit) {
  return WaitFor(
             [&](const IndiElement& element) {
               // A deletion without a name empties the map in ReadLoop but does not match here.
               return element.tag == "delProperty" && element.name == property;
             },
             from, limit)
      .has_value();
}

std::optional<IndiElement> IndiClient::Current(const std::string& property) const {
  std::lock_guard lock(mutex_);
  const auto found = current_.find(property);
  if (found == current_.end()) return std::nullopt;
  // The caller gets a copy, which stays as it is while the reader goes on updating the map.
  return found->second;
}

std::vector<IndiElement> IndiClient::Received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

}  // namespace torvik::indi::testing
