// Slices a fuzzer's bytes into the arguments of the call under test: whole
// values from the front, lines, and the rest as text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace torvik::fuzz {

class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size)
      : text_(reinterpret_cast<const char*>(data), size) {}

  std::uint8_t Byte() {
    if (text_.empty()) return 0;
    const auto byte = static_cast<std::uint8_t>(text_.front());
    text_.remove_prefix(1);
    return byte;
  }
  template <class T>
  T Value() {
    T value{};
    const std::size_t n = text_.size() < sizeof value ? text_.size() : sizeof value;
    std::memcpy(&value, text_.data(), n);
    text_.remove_prefix(n);
    return value;
  }
  // Up to the next line feed, which is dropped; the rest when there is none.
  std::string_view Line() {
    const std::size_t end = text_.find('\n');
    const std::string_view line = text_.substr(0, end);
    text_.remove_prefix(end == std::string_view::npos ? text_.size() : end + 1);
    return line;
  }
  std::string_view Rest() {
    const std::string_view rest = text_;
    text_ = {};
    return rest;
  }
  bool Empty() const { return text_.empty(); }

 private:
  std::string_view text_;
};

}  // namespace torvik::fuzz
