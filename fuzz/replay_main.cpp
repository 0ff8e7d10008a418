// Runs a harness over files, without libFuzzer: how the kept corpus is
// replayed by every build of the tests, with GCC and its sanitizers, so that
// an input that once broke a parser keeps being tried on every change.
//
//   fuzz_NAME [-flags ignored] PATH...   (a file, or a folder of files)
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

void RunFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  const std::vector<char> bytes{std::istreambuf_iterator<char>(file),
                                std::istreambuf_iterator<char>()};
  // A copy of exactly the input's size, so that a read past its end is
  // seen by AddressSanitizer as it would be under libFuzzer.
  std::vector<std::uint8_t> input(bytes.begin(), bytes.end());
  LLVMFuzzerTestOneInput(input.data(), input.size());
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t runs = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.starts_with("-")) continue;
    std::vector<std::filesystem::path> files;
    if (std::filesystem::is_directory(arg)) {
      for (const auto& entry : std::filesystem::directory_iterator(arg)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
      }
      std::sort(files.begin(), files.end());
    } else if (std::filesystem::is_regular_file(arg)) {
      files.emplace_back(arg);
    } else {
      std::cerr << arg << ": no such file or folder\n";
      return 2;
    }
    for (const auto& file : files) {
      std::cout << "running " << file.string() << '\n';
      RunFile(file);
      ++runs;
    }
  }
  // Also the empty input, which no corpus folder can hold; libFuzzer hands
  // it over as a valid pointer, not a null one.
  static const std::uint8_t kNothing = 0;
  LLVMFuzzerTestOneInput(&kNothing, 0);
  std::cout << "ran " << runs + 1 << " inputs\n";
  return 0;
}
