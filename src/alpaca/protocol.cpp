/*
 * Turns the raw method, target and body of a device API request into a typed call, or into a
 * refusal that carries the status and message to answer with. The path is checked first, then the
 * member and the method, then the form is decoded, the client ids are read, and the route's
 * parameters are converted one by one; the first failure ends the work, except a value out of
 * range, which travels inside the call. The helpers keep no state between calls and report bad
 * input through their return value. Client text goes into the messages through the quoting helper,
 * so that control bytes can't reach them raw.
 */
#include "alpaca/protocol.hpp"

#include <algorithm>

#include "alpaca/values.hpp"
#include "automation/text.hpp"

namespace torvik::alpaca {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one name or value of a form: '+' becomes a space and "%41" becomes 4 * 16 + 1 = 65, 'A'.
// An escape cut short, as in "%4", or with a digit that isn't hexadecimal fails the whole text
// instead of passing through as it stands.
std::optional<std::string> Unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      const int high = i + 1 < text.size() ? HexDigit(text[i + 1]) : -1;
      const int low = i + 2 < text.size() ? HexDigit(text[i + 2]) : -1;
      if (high < 0 || low < 0) return std::nullopt;
      out.push_back(static_cast<char>(high * 16 + low));
      // Skips the two digits; the loop's own step then passes the '%'.
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

Refusal BadRequest(std::string message) {
  return Refusal{400, std::move(message), {}};
}

// Keeps empty parts, so "a//b" gives three and a trailing slash adds an empty last one; the count
// of parts then shows up a misshapen path. The parts are views into `path` and live no longer than
// its text.
std::vector<std::string_view> Split(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    parts.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

}  // namespace

// Passes printable ASCII and UTF-8 sequences that the length check accepts, and writes other bytes
// as a backslash, 'x' and two digits: a line feed becomes \x0A. A backslash in the text isn't
// doubled, so the result is for reading and can't be turned back with certainty.
std::string Printable(std::string_view text) {
  constexpr std::string_view kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x80) {
      if (const std::size_t length = Utf8SequenceLength(text.substr(i)); length > 0) {
        out.append(text.substr(i, length));
        // One less than the length, because the loop adds the last step.
        i += length - 1;
        continue;
      }
    } else if (byte >= 0x20 && byte != 0x7F) {
      out.push_back(static_cast<char>(byte));
      continue;
    }
    out += "\\x";
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0xF]);
  }
  return out;
}

std::string Quoted(std::string_view text) {
  constexpr std::size_t kLongest = 64;
  // The cut counts bytes before escaping, so the quoted text can grow to four times 64 when every
  // byte needs an escape.
  if (text.size() > kLongest) return "'" + Printable(text.substr(0, kLongest)) + "...'";
  return "'" + Printable(text) + "'";
}

// Splits at '&' and '=' before unescaping, so that "%26" and "%3D" remain data inside a name or
// value. Empty pairs are skipped, a pair without '=' gets an empty value, and only the first '='
// divides: "a=b=c" is a with "b=c". Empty text gives an empty list, while one bad escape fails the
// whole form.
std::optional<std::vector<FormField>> DecodeForm(std::string_view text) {
  std::vector<FormField> fields;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('&', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view pair = text.substr(start, end - start);
    if (!pair.empty()) {
      const std::size_t equals = pair.find('=');
      auto name = Unescape(pair.substr(0, equals));
      auto value =
          Unescape(equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1));
      if (!name || !value) return std::nullopt;
      fields.push_back({std::move(*name), std::move(*value)});
    }
    start = end + 1;
  }
  return fields;
}

// The first match wins when a name is repeated. The pointer leads into `fields`, so it must not
// outlive that list or a change to it.
const std::string* FindField(const std::vector<FormField>& fields, std::string_view name,
                             NameRule rule) {
  for (const FormField& field : fields) {
    if (rule == NameRule::ExactCase ? field.name == name
                                    : automation::EqualsIgnoreCase(field.name, name)) {
      return &field.value;
    }
  }
  return nullptr;
}

std::variant<ClientIds, Refusal> ReadClientIds(const std::vector<FormField>& fields,
                                               NameRule rule) {
  ClientIds ids;
  const auto read = [&](std::string_view name, std::uint32_t& into) -> std::optional<Refusal> {
    const std::string* text = FindField(fields, name, rule);
    // An absent id is no error; the field keeps the value ClientIds starts with.
    if (text == nullptr) return std::nullopt;
    const auto value = ParseUInt32(*text);
    if (!value) {
      return BadRequest(std::string(name) + " must be a whole number from 0 to 4294967295, not " +
                        Quoted(*text));
    }
    into = *value;
    return std::nullopt;
  };
  if (auto refusal = read("ClientID", ids.client_id)) return *refusal;
  if (auto refusal = read("ClientTransactionID", ids.transaction_id)) return *refusal;
  return ids;
}

std::optional<std::size_t> ReadDeviceNumber(std::string_view element) {
  // Nine digits hold every number a server could have, with no overflow.
  constexpr std::size_t kLongest = 9;
  if (element.empty() || element.size() > kLongest) return std::nullopt;
  // Refuses "07" and "00" but takes "0", so each device has just one spelling in a path.
  if (element.size() > 1 && element.front() == '0') return std::nullopt;
  std::size_t number = 0;
  for (const char c : element) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + static_cast<std::size_t>(c - '0');
  }
  return number;
}

std::string DeviceNumbersText(std::size_t device_count) {
  if (device_count <= 1) return "telescope 0 only";
  if (device_count == 2) return "telescopes 0 and 1";
  return "telescopes 0 to " + std::to_string(device_count - 1);
}

// `path` must come without its query and start with kDeviceApiPrefix, whose length is cut off here
// without a comparison. The checks run from general to particular, so the message names the first
// part that is wrong.
std::variant<DevicePath, Refusal> ParseDevicePath(std::string_view path, std::size_t device_count) {
  if (std::any_of(path.begin(), path.end(),
                  [](char c) { return automation::ToLowerAscii(c) != c; })) {
    return BadRequest("The path must be all lower case: " + Quoted(path));
  }
  const std::vector<std::string_view> parts = Split(path.substr(kDeviceApiPrefix.size()));
  if (parts.size() != 4) {
    return BadRequest("The path must be /api/v1/telescope/{device number}/{member}: " +
                      Quoted(path));
  }
  if (parts[0] != "v1") {
    return BadRequest("API version " + Quoted(parts[0]) + " is not supported; this device has v1");
  }
  if (parts[1] != "telescope") {
    return BadRequest("Unknown device type " + Quoted(parts[1]) + "; this server has " +
                      (device_count > 1 ? "telescopes" : "a telescope"));
  }
  const std::optional<std::size_t> number = ReadDeviceNumber(parts[2]);
  if (!number || *number >= device_count) {
    return BadRequest("Unknown device number " + Quoted(parts[2]) + "; this server has " +
                      DeviceNumbersText(device_count));
  }
  return DevicePath{*number, parts[3]};
}

namespace {

struct RequestForm {
  Verb verb;
  // Query names in any casing; form names only as documented, which is
  // what ASCOM's conformance checker holds devices to.
  NameRule rule;
  std::vector<FormField> fields;
};

// A GET has its parameters in the query and other methods in the body; the query of a PUT is not
// looked at. The matching name rule travels with the fields, so that later lookups can't apply the
// wrong one.
std::variant<RequestForm, Refusal> ReadForm(std::string_view method, std::string_view target,
                                            std::string_view body) {
  const std::size_t question = target.find('?');
  const std::string_view query =
      question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
  const Verb verb = method == "GET" ? Verb::Get : Verb::Put;
  auto fields = DecodeForm(verb == Verb::Get ? query : body);
  if (!fields) return BadRequest("The parameters are not well-formed URL encoding");
  return RequestForm{verb, verb == Verb::Get ? NameRule::AnyCase : NameRule::ExactCase,
                     std::move(*fields)};
}

}  // namespace

// Reads the ids alone, without looking at the path or the member, so it can give them even for a
// request that ParseDeviceRequest refuses.
std::variant<ClientIds, Refusal> ReadDeviceClientIds(std::string_view method,
                                                     std::string_view target,
                                                     std::string_view body) {
  auto form = ReadForm(method, target, body);
  if (auto* refusal = std::get_if<Refusal>(&form)) return std::move(*refusal);
  const RequestForm& read = std::get<RequestForm>(form);
  return ReadClientIds(read.fields, read.rule);
}

std::variant<DeviceCall, Refusal> ParseDeviceRequest(const RouteTable& routes,
                                                     std::string_view method,
                                                     std::string_view target, std::string_view body,
                                                     std::size_t device_count) {
  auto path_or = ParseDevicePath(target.substr(0, target.find('?')), device_count);
  if (auto* refusal = std::get_if<Refusal>(&path_or)) return std::move(*refusal);
  const DevicePath& device_path = std::get<DevicePath>(path_or);
  const std::string_view member = device_path.member;
  // An unknown member is a 400, settled before the method is looked at; a 405 is only for a member
  // that exists.
  if (!routes.HasPath(member)) return BadRequest("Telescope has no member " + Quoted(member));

  const Verb verb = method == "GET" ? Verb::Get : Verb::Put;
  // `verb` is Put for anything but GET, so the method itself is tested again here; otherwise a
  // POST would find the PUT route.
  const Route* route = (method == "GET" || method == "PUT") ? routes.Find(member, verb) : nullptr;
  if (route == nullptr) {
    const bool gets = routes.Find(member, Verb::Get) != nullptr;
    const bool puts = routes.Find(member, Verb::Put) != nullptr;
    // The last field lists the methods the member does take. Its final "PUT" relies on HasPath
    // having found a route under at least one verb.
    return Refusal{405, std::string(method) + " is not allowed on " + std::string(member),
                   gets && puts ? "GET, PUT" : (gets ? "GET" : "PUT")};
  }

  auto form = ReadForm(method, target, body);
  if (auto* refusal = std::get_if<Refusal>(&form)) return std::move(*refusal);
  const RequestForm& read = std::get<RequestForm>(form);

  DeviceCall call;
  call.device_number = device_path.device_number;
  call.route = route;
  auto ids = ReadClientIds(read.fields, read.rule);
  if (auto* refusal = std::get_if<Refusal>(&ids)) return std::move(*refusal);
  call.ids = std::get<ClientIds>(ids);

  // Arguments are gathered in the order of the route's parameters, not in the order the client
  // sent them.
  for (const RouteParam& param : route->params) {
    const std::string* text = FindField(read.fields, param.name, read.rule);
    if (text == nullptr && !param.required) {
      // An empty string holds the place of an optional parameter left out, so the arguments after
      // it keep their positions.
      if (param.forwarded) call.args.emplace_back(std::string());
      continue;
    }
    if (text == nullptr) {
      return BadRequest(
          "Missing parameter " + param.name + " of " + route->name +
          (read.rule == NameRule::ExactCase ? " (form names are case sensitive)" : ""));
    }
    auto value = ParseValue(param.type, *text);
    if (!value) {
      return BadRequest(param.name + " must be " + std::string(ValueTypeText(param.type)) +
                        ", not " + Quoted(*text));
    }
    // A number out of range doesn't refuse the request: the message is kept in the call and the
    // loop goes on, so a later missing or malformed parameter still ends in a 400. Only the first
    // such message is kept, both bounds are themselves allowed, and the value is still forwarded
    // if the parameter asks for it.
    if (param.range && !call.invalid_value) {
      const std::int32_t number = value->ToInt32();
      if (number < param.range->lowest || number > param.range->highest) {
        call.invalid_value = "Method " + route->name + " " + param.name + " = " +
                             std::to_string(number) +
                             " is outside of the valid range for this Property/Method.";
      }
    }
    if (param.forwarded) call.args.push_back(std::move(*value));
  }
  return call;
}

}  // namespace torvik::alpaca
