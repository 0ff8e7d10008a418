// The one value type of late binding. Everything that goes through a dispatch
// call, a collection or a scripted client is a Variant, and converts the way
// VariantChangeType would, so that a driver ported from Visual Basic keeps
// its quirks (banker's rounding, true == -1, "Type mismatch") unchanged.
#pragma once

#include <concepts>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "automation/com_error.hpp"

namespace torvik::automation {

class Object;
using ObjectPtr = std::shared_ptr<Object>;

// A point in time counted in days from 1899-12-30 00:00. Before that day the
// integer part still counts days back but the fraction is the time of day
// itself, not a step back: -1.25 is 1899-12-29 06:00, not 18:00.
struct Date {
  double days = 0.0;
  friend bool operator==(Date, Date) = default;
};

// Booleans travel as 16 bits with every bit set for true, so that Not, And and
// Or work bitwise on them; code that reads the raw value must expect -1.
struct VariantBool {
  std::int16_t value = 0;
  friend bool operator==(VariantBool, VariantBool) = default;
};

inline constexpr std::int16_t kVariantTrue = -1;
inline constexpr std::int16_t kVariantFalse = 0;

// The numbering is the automation one so that type descriptions read the same
// to anyone who knows VARTYPE. `Variant` is never the type of a value: it
// describes a parameter or result that accepts any of them.
enum class VarType : std::uint16_t {
  Empty = 0,
  Null = 1,
  I2 = 2,
  I4 = 3,
  R8 = 5,
  Date = 7,
  String = 8,
  Object = 9,
  Bool = 11,
  Variant = 12,
};

// The name Visual Basic's TypeName gives a value of that type ("Integer",
// "Long", "Double", ...); used when members are listed for people.
std::string_view VarTypeName(VarType type);

class Variant {
 public:
  // Implicit on purpose: argument lists then read as they would in a script,
  // CallMethod(mount, "Slew", {12.5, "fast"}).
  Variant() = default;
  Variant(std::int16_t value) : value_(value) {}
  Variant(std::int32_t value) : value_(value) {}
  Variant(double value) : value_(value) {}
  Variant(Date value) : value_(value) {}
  Variant(VariantBool value) : value_(value) {}
  Variant(std::string value) : value_(std::move(value)) {}
  Variant(std::string_view value) : value_(std::string(value)) {}
  Variant(const char* value) : value_(std::string(value)) {}
  Variant(ObjectPtr value) : value_(std::move(value)) {}
  // nullptr is Nothing, not a null C string.
  Variant(std::nullptr_t) : value_(ObjectPtr()) {}
  template <class T>
  requires std::derived_from<T, Object> Variant(std::shared_ptr<T> value)
      : value_(ObjectPtr(std::move(value))) {}
  // Constrained so that pointers and numbers, which convert to bool, pick
  // their own constructors instead of silently becoming a Boolean.
  template <class B>
  requires std::same_as<B, bool> Variant(B value)
      : value_(VariantBool{value ? kVariantTrue : kVariantFalse}) {}

  static Variant Null() {
    Variant v;
    v.value_ = NullValue{};
    return v;
  }
  // Nothing: an object reference that points nowhere.
  static Variant NullObject() { return Variant(ObjectPtr()); }

  VarType type() const;
  bool IsEmpty() const { return std::holds_alternative<std::monostate>(value_); }
  bool IsNull() const { return std::holds_alternative<NullValue>(value_); }

  // The value as stored, without conversion, for callers that branch on
  // type(); nullptr when it holds something else.
  template <class T>
  const T* Get() const {
    return std::get_if<T>(&value_);
  }

  // Coercions. Failures throw the Visual Basic run-time errors 13 (Type
  // mismatch) and 6 (Overflow) as ComError.
  double ToDouble() const;
  std::int16_t ToInt16() const;
  std::int32_t ToInt32() const;
  bool ToBool() const;
  std::string ToString() const;
  Date ToDate() const;
  ObjectPtr ToObject() const;

  // Same type and same value; objects compare by identity. This is not the
  // Visual Basic `=`, which would coerce (1 = "1" is True there).
  friend bool operator==(const Variant& a, const Variant& b) { return a.value_ == b.value_; }

 private:
  struct NullValue {
    friend bool operator==(NullValue, NullValue) = default;
  };

  std::variant<std::monostate, NullValue, std::int16_t, std::int32_t, double, Date, std::string,
               ObjectPtr, VariantBool>
      value_;
};

// Readable forms for logs and test failures: the type, then the value.
std::ostream& operator<<(std::ostream& out, const Variant& value);
std::ostream& operator<<(std::ostream& out, Date date);

// How a C++ type crosses a Variant: the VarType it is described as, how it is
// read out of a Variant (with the coercions above) and how it is put into
// one. Dispatch uses these for every argument and result.
template <class T>
struct VariantTraits;

template <>
struct VariantTraits<Variant> {
  static constexpr VarType kType = VarType::Variant;
  static const Variant& From(const Variant& v) { return v; }
  static Variant To(Variant v) { return v; }
};

template <>
struct VariantTraits<std::int16_t> {
  static constexpr VarType kType = VarType::I2;
  static std::int16_t From(const Variant& v) { return v.ToInt16(); }
  static Variant To(std::int16_t v) { return Variant(v); }
};

template <>
struct VariantTraits<std::int32_t> {
  static constexpr VarType kType = VarType::I4;
  static std::int32_t From(const Variant& v) { return v.ToInt32(); }
  static Variant To(std::int32_t v) { return Variant(v); }
};

template <>
struct VariantTraits<double> {
  static constexpr VarType kType = VarType::R8;
  static double From(const Variant& v) { return v.ToDouble(); }
  static Variant To(double v) { return Variant(v); }
};

template <>
struct VariantTraits<bool> {
  static constexpr VarType kType = VarType::Bool;
  static bool From(const Variant& v) { return v.ToBool(); }
  static Variant To(bool v) { return Variant(v); }
};

template <>
struct VariantTraits<Date> {
  static constexpr VarType kType = VarType::Date;
  static Date From(const Variant& v) { return v.ToDate(); }
  static Variant To(Date v) { return Variant(v); }
};

template <>
struct VariantTraits<std::string> {
  static constexpr VarType kType = VarType::String;
  static std::string From(const Variant& v) { return v.ToString(); }
  static Variant To(std::string v) { return Variant(std::move(v)); }
};

// Results only: a view read out of a Variant would dangle.
template <>
struct VariantTraits<std::string_view> {
  static constexpr VarType kType = VarType::String;
  static Variant To(std::string_view v) { return Variant(v); }
};

template <>
struct VariantTraits<ObjectPtr> {
  static constexpr VarType kType = VarType::Object;
  static ObjectPtr From(const Variant& v) { return v.ToObject(); }
  static Variant To(ObjectPtr v) { return Variant(std::move(v)); }
};

// A typed object reference: Nothing stays null, an object of another class is
// a type mismatch, as assigning to a variable declared As that class would be.
template <class T>
requires(std::derived_from<T, Object> &&
         !std::same_as<T, Object>) struct VariantTraits<std::shared_ptr<T>> {
  static constexpr VarType kType = VarType::Object;
  static std::shared_ptr<T> From(const Variant& v) {
    ObjectPtr object = v.ToObject();
    if (!object) return nullptr;
    auto typed = std::dynamic_pointer_cast<T>(object);
    if (!typed) throw RuntimeError(13);
    return typed;
  }
  static Variant To(std::shared_ptr<T> v) { return Variant(ObjectPtr(std::move(v))); }
};

// Enumerations travel as Long, as they do in a type library.
template <class E>
requires std::is_enum_v<E>
struct VariantTraits<E> {
  static constexpr VarType kType = VarType::I4;
  static E From(const Variant& v) { return static_cast<E>(v.ToInt32()); }
  static Variant To(E v) { return Variant(static_cast<std::int32_t>(v)); }
};

// An argument that may be left out: Empty reads as "not given". As a result,
// no value goes out as Empty.
template <class T>
struct VariantTraits<std::optional<T>> {
  static constexpr VarType kType = VariantTraits<T>::kType;
  static std::optional<T> From(const Variant& v) {
    if (v.IsEmpty()) return std::nullopt;
    return VariantTraits<T>::From(v);
  }
  static Variant To(std::optional<T> v) {
    if (!v) return Variant();
    return VariantTraits<T>::To(std::move(*v));
  }
};

template <class T>
concept VariantReadable = requires(const Variant& v) {
  VariantTraits<T>::From(v);
};
template <class T>
concept VariantStorable = requires(T t) {
  { VariantTraits<T>::To(std::move(t)) } -> std::same_as<Variant>;
};

template <VariantReadable T>
T VariantCast(const Variant& value) {
  return VariantTraits<T>::From(value);
}

template <VariantStorable T>
Variant MakeVariant(T value) {
  return VariantTraits<T>::To(std::move(value));
}

}  // namespace torvik::automation
