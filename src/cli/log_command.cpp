#include "cli/log_command.hpp"

#include <iostream>
#include <memory>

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

// The file and key the driver would use, from the profile unless given.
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
    for (const auto& line : diag::DecodeLogFile(file, key)) std::cout << line << '\n';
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
  CLI::App* decode = log->add_subcommand("decode", "Print the trace log file as plain text");
  decode->add_option("FILE", options->file, "Log file (default: the driver's)");
  decode->add_option("--key", options->key, "Scrambler key (default: the driver's)");
  decode->callback([options] {
    if (const int status = Decode(*options); status != 0) throw CLI::RuntimeError(status);
  });
}

}  // namespace torvik::cli
