#include "cli/log_command.hpp"

#include <iostream>
#include <memory>
#include <string>
#include <string_view>

#include "diag/switches.hpp"
#include "diag/trace.hpp"
#include "driver/setting_names.hpp"
#include "driver/telescope.hpp"
#include "platform/profile.hpp"

namespace torvik::cli {
namespace {

struct LogOptions {
  std::string file;
  std::string key;
};

// A record is date, source, event and value, joined by TABs. The value is
// whatever the driver traced, a reply page with its CR LF included; its
// control characters (and the backslash that introduces them) are escaped,
// so that each record stays one line of the output.
std::string PrintableRecord(const std::string& record) {
  std::size_t value_start = 0;
  for (int field = 0; field < 3 && value_start != std::string::npos; ++field) {
    value_start = record.find('\t', value_start);
    if (value_start != std::string::npos) ++value_start;
  }
  // A record not of the driver's form is escaped whole.
  if (value_start == std::string::npos) value_start = 0;
  std::string out = record.substr(0, value_start);
  for (std::size_t i = value_start; i < record.size(); ++i) {
    const auto c = static_cast<unsigned char>(record[i]);
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          constexpr std::string_view kHex = "0123456789ABCDEF";
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

// The file and key the driver would use, from the profile unless given.
// The files rotated out of it come first, oldest first, so the output is
// the whole log in the order it was written.
int Decode(const LogOptions& options) {
  const platform::Profile profile;
  std::string file = options.file;
  if (file.empty()) {
    file = profile.GetValue(driver::kProgId, driver::settings::kLogFile, driver::settings::kSubKey);
  }
  if (file.empty()) file = diag::DefaultLogFilePath().string();
  std::string key = options.key;
  if (!key.empty() && !diag::IsValidScramblerKey(key)) {
    std::cerr << "torvik log decode: a key is 8 printable ASCII characters\n";
    return 2;
  }
  // A stored key the driver refuses is one it never scrambled with: it
  // used the default, and so does the decoder.
  if (key.empty()) {
    key = profile.GetValue(driver::kProgId, driver::settings::kScramblerKey,
                           driver::settings::kSubKey);
    if (!diag::IsValidScramblerKey(key)) key = std::string(diag::kDefaultScramblerKey);
  }
  try {
    for (const auto& line : diag::DecodeLog(file, key)) {
      std::cout << PrintableRecord(line) << '\n';
    }
  } catch (const std::exception& e) {
    std::cerr << "torvik log decode: " << e.what() << '\n';
    return 1;
  }
  return 0;
}

}  // namespace

void AddLogCommand(CLI::App& app) {
  auto options = std::make_shared<LogOptions>();
  CLI::App* log = app.add_subcommand("log", "The driver's trace log");
  log->require_subcommand(1);
  CLI::App* decode = log->add_subcommand(
      "decode", "Print the trace log as plain text, the files rotated out of it first");
  decode->add_option("FILE", options->file, "Log file (default: the driver's)");
  decode->add_option("--key", options->key, "Scrambler key (default: the driver's)");
  decode->callback([options] {
    if (const int status = Decode(*options); status != 0) throw CLI::RuntimeError(status);
  });
}

}  // namespace torvik::cli
