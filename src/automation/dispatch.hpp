// Late binding: calling members of an object by name with Variant arguments,
// the way IDispatch does it for scripts. A class describes itself once, in a
// table built from its member-function pointers; that table both dispatches
// calls and tells a front end what the class has, with parameter names and
// types. The Alpaca server derives its routes from it (alpaca/routes.hpp),
// and the command line calls members through it by the name the user typed:
// by name here for the driver in its own process, and by the route the same
// table gives for a driver behind a server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "automation/com_error.hpp"
#include "automation/variant.hpp"

namespace torvik::automation {

class TypeInfo;

// A property's answer as the object would give it now, and until when
// (on its apartment clock's millisecond scale) it stands if nothing else
// happens; none: until the object changes it.
struct StandingAnswer {
  std::string member;
  Variant value;
  std::optional<std::int64_t> until_ms;
};

class Object : public std::enable_shared_from_this<Object> {
 public:
  virtual ~Object() = default;
  // One table per class, normally a function-local static, so that asking
  // for it costs no more than a virtual call.
  virtual const TypeInfo& GetTypeInfo() const = 0;
  // The properties whose get would answer now without waiting, sending,
  // tracing or raising, with what it would answer: a front end that hears
  // of every change (on the object's apartment) may answer them from
  // another thread. Called on the object's apartment.
  virtual std::vector<StandingAnswer> StandingAnswers() const { return {}; }

 protected:
  Object() = default;
  Object(const Object&) = default;
  Object& operator=(const Object&) = default;
};

enum class InvokeKind { Method, PropertyGet, PropertyPut };

// A member's position in its class table; stable for the life of the table,
// so a client can look a name up once and call by id afterwards.
enum class DispId : std::int32_t {};

struct ParamInfo {
  std::string name;
  VarType type = VarType::Variant;
  // Set for optional parameters: what a call that leaves them out gets.
  std::optional<Variant> default_value;

  bool optional() const { return default_value.has_value(); }
};

struct Accessor;

// Converts the arguments, calls the member and wraps its result. `args` may
// be shorter than `params`; the rest take the defaults.
using Thunk = std::function<Variant(Object& self, std::span<const Variant> args,
                                    std::span<const ParamInfo> params)>;

// One way of reaching a member: its getter, its putter or the method.
struct Accessor {
  std::vector<ParamInfo> params;  // a putter's last one is the value
  VarType result = VarType::Empty;
  std::size_t required = 0;  // leading parameters that are not optional
  Thunk call;
};

// A member is either a property (getter, putter or both) or a method.
struct MemberInfo {
  std::string name;
  std::optional<Accessor> getter;
  std::optional<Accessor> putter;
  std::optional<Accessor> method;
  // The getter's answer is the same for the object's whole life and needs
  // nothing to give it (no connection, no trace, no state), so a front end
  // may keep it and answer it without calling.
  bool fixed = false;

  bool IsProperty() const { return getter.has_value() || putter.has_value(); }
};

class TypeInfo {
 public:
  const std::string& name() const { return name_; }
  std::span<const MemberInfo> members() const { return members_; }
  const MemberInfo* Member(DispId id) const;
  // Case-insensitive, as names are in automation.
  std::optional<DispId> Find(std::string_view name) const;

 private:
  friend class TypeInfoBuilder;

  struct Slot {
    std::uint32_t hash = 0;
    std::int32_t index = -1;  // -1: empty
  };

  std::string name_;
  std::vector<MemberInfo> members_;
  std::vector<Slot> slots_;  // open addressing, size a power of two
};

// The untyped half of ClassInfo: collects members, enforces the rules of a
// table and builds the lookup index. Table mistakes are programming errors
// and throw std::logic_error, so the first test that touches a class finds
// them.
class TypeInfoBuilder {
 public:
  explicit TypeInfoBuilder(std::string class_name);
  void AddGetter(std::string_view member, Accessor accessor);
  void AddPutter(std::string_view member, Accessor accessor);
  void MarkFixed(std::string_view member);
  void AddMethod(std::string_view member, Accessor accessor);
  TypeInfo Build();
  const std::string& class_name() const { return info_.name_; }

 private:
  MemberInfo& Entry(std::string_view member);

  TypeInfo info_;
};

// A parameter of a member in a class table. A plain string names a required
// one; Optional() makes one that may be left out.
struct Param {
  Param(const char* param_name) : name(param_name) {}
  Param(std::string param_name) : name(std::move(param_name)) {}
  Param(std::string param_name, Variant default_of_param)
      : name(std::move(param_name)), default_value(std::move(default_of_param)) {}

  std::string name;
  std::optional<Variant> default_value;
};

inline Param Optional(std::string name, Variant default_value) {
  return Param(std::move(name), std::move(default_value));
}

namespace detail {

// Thrown by a thunk when argument `index` (0-based) does not convert; Invoke
// turns it into the automation error naming the member and parameter. It
// never leaves Invoke.
struct ArgumentError {
  std::size_t index;
  std::int32_t hresult;
};

template <class F>
struct MemberFn;

template <class K, class R, class... A>
struct MemberFn<R (K::*)(A...)> {
  using Result = R;
  using Args = std::tuple<A...>;
};
template <class K, class R, class... A>
struct MemberFn<R (K::*)(A...) const> : MemberFn<R (K::*)(A...)> {};
template <class K, class R, class... A>
struct MemberFn<R (K::*)(A...) noexcept> : MemberFn<R (K::*)(A...)> {};
template <class K, class R, class... A>
struct MemberFn<R (K::*)(A...) const noexcept> : MemberFn<R (K::*)(A...)> {};

template <class A>
using Plain = std::remove_cvref_t<A>;

// Arguments come by value or by const reference: a member cannot write back
// through a Variant it was handed.
template <class A>
concept ArgumentType = (std::is_same_v<A, Plain<A>> ||
                        (std::is_lvalue_reference_v<A> &&
                         std::is_const_v<std::remove_reference_t<A>>)) &&
                       (VariantReadable<Plain<A>> || std::is_same_v<Plain<A>, std::string_view>);

// Holds one converted argument for the length of the call. Strings and
// Variants are lent from the caller's Variant when no conversion is needed,
// which keeps string arguments free of copies.
template <class T>
class ArgHolder {
 public:
  explicit ArgHolder(const Variant& v) : value_(VariantTraits<T>::From(v)) {}
  const T& get() const { return value_; }

 private:
  T value_;
};

template <>
class ArgHolder<Variant> {
 public:
  explicit ArgHolder(const Variant& v) : value_(&v) {}
  const Variant& get() const { return *value_; }

 private:
  const Variant* value_;
};

template <>
class ArgHolder<std::string> {
 public:
  explicit ArgHolder(const Variant& v) : lent_(v.Get<std::string>()) {
    if (!lent_) owned_ = v.ToString();
  }
  const std::string& get() const { return lent_ ? *lent_ : owned_; }

 private:
  const std::string* lent_;
  std::string owned_;
};

template <>
class ArgHolder<std::string_view> : public ArgHolder<std::string> {
 public:
  using ArgHolder<std::string>::ArgHolder;
  std::string_view get() const { return ArgHolder<std::string>::get(); }
};

inline const Variant& ArgAt(std::span<const Variant> args, std::span<const ParamInfo> params,
                            std::size_t index) {
  return index < args.size() ? args[index] : *params[index].default_value;
}

template <class T>
ArgHolder<T> ConvertArg(std::span<const Variant> args, std::span<const ParamInfo> params,
                        std::size_t index) {
  try {
    return ArgHolder<T>(ArgAt(args, params, index));
  } catch (const ComError& error) {
    throw ArgumentError{index, error.hresult()};
  }
}

template <class C, class Fn, class... A, std::size_t... I>
Variant CallMember(Fn fn, Object& self, [[maybe_unused]] std::span<const Variant> args,
                   [[maybe_unused]] std::span<const ParamInfo> params, std::tuple<A...>*,
                   std::index_sequence<I...>) {
  using R = typename MemberFn<Fn>::Result;
  C& object = static_cast<C&>(self);
  // Braced initialisation converts left to right, so the first bad argument
  // is the one reported.
  [[maybe_unused]] std::tuple<ArgHolder<Plain<A>>...> held{
      ConvertArg<Plain<A>>(args, params, I)...};
  if constexpr (std::is_void_v<R>) {
    (object.*fn)(std::get<I>(held).get()...);
    return Variant();
  } else {
    return MakeVariant<Plain<R>>((object.*fn)(std::get<I>(held).get()...));
  }
}

// Builds the accessor for a member-function pointer. `names` must name every
// parameter (or, for a putter, every one but the value, which is then called
// "Value").
template <class C, class Fn>
Accessor MakeAccessor(const std::string& class_name, std::string_view member, Fn fn,
                      std::vector<Param> names, bool is_putter) {
  using Traits = MemberFn<Fn>;
  using Args = typename Traits::Args;
  using R = typename Traits::Result;
  static_assert(std::is_base_of_v<Object, C>, "ClassInfo<C> needs C derived from Object");
  static_assert(std::is_void_v<R> || VariantStorable<Plain<R>>,
                "the result type cannot be carried by a Variant");
  constexpr std::size_t kArity = std::tuple_size_v<Args>;
  static_assert([]<class... A>(std::tuple<A...>*) { return (ArgumentType<A> && ...); }(
                    static_cast<Args*>(nullptr)),
                "arguments must be Variant-convertible, by value or const&");

  const std::string where = class_name + "." + std::string(member);
  if (is_putter && names.size() + 1 == kArity) names.emplace_back("Value");
  if (names.size() != kArity) {
    throw std::logic_error(where + ": " + std::to_string(names.size()) + " parameter names for " +
                           std::to_string(kArity) + " parameters");
  }

  Accessor accessor;
  if constexpr (!std::is_void_v<R>) accessor.result = VariantTraits<Plain<R>>::kType;
  const auto types = []<class... A>(std::tuple<A...>*) {
    return std::vector<VarType>{VariantTraits<Plain<A>>::kType...};
  }(static_cast<Args*>(nullptr));
  for (std::size_t i = 0; i < kArity; ++i) {
    accessor.params.push_back(
        {std::move(names[i].name), types[i], std::move(names[i].default_value)});
  }
  // A default that its own parameter cannot take would only fail at the
  // first call that leaves the argument out; fail with the table instead.
  [&]<class... A>(std::tuple<A...>*) {
    std::size_t i = 0;
    [[maybe_unused]] const auto check = [&]<class T>(T*) {
      const ParamInfo& param = accessor.params[i++];
      if (!param.default_value) return;
      try {
        [[maybe_unused]] ArgHolder<T> converted(*param.default_value);
      } catch (const ComError&) {
        throw std::logic_error(where + ": the default of " + param.name +
                               " does not convert to its type");
      }
    };
    (check(static_cast<Plain<A>*>(nullptr)), ...);
  }(static_cast<Args*>(nullptr));
  accessor.call = [fn](Object& self, std::span<const Variant> args,
                       std::span<const ParamInfo> params) {
    return CallMember<C>(fn, self, args, params, static_cast<Args*>(nullptr),
                         std::make_index_sequence<kArity>{});
  };
  return accessor;
}

}  // namespace detail

// The typed table builder:
//   static const auto info = ClassInfo<Mount>("Mount")
//       .Get("Altitude", &Mount::Altitude)
//       .Property("Connected", &Mount::GetConnected, &Mount::SetConnected)
//       .Method("Slew", &Mount::Slew, {"RightAscension", Optional("Wait", true)})
//       .Build();
// Argument and result types come from the member-function pointers.
template <class C>
class ClassInfo {
 public:
  explicit ClassInfo(std::string class_name) : builder_(std::move(class_name)) {}

  template <class Getter>
  ClassInfo& Get(std::string_view member, Getter getter, std::vector<Param> params = {}) {
    static_assert(!std::is_void_v<typename detail::MemberFn<Getter>::Result>,
                  "a getter must return a value");
    builder_.AddGetter(member, Make(member, getter, std::move(params), false));
    return *this;
  }

  // A getter whose answer never changes (MemberInfo::fixed).
  template <class Getter>
  ClassInfo& Fixed(std::string_view member, Getter getter) {
    Get(member, getter);
    builder_.MarkFixed(member);
    return *this;
  }

  // `params` names the index parameters; the value is the setter's last one.
  template <class Setter>
  ClassInfo& Put(std::string_view member, Setter setter, std::vector<Param> params = {}) {
    builder_.AddPutter(member, Make(member, setter, std::move(params), true));
    return *this;
  }

  template <class Getter, class Setter>
  ClassInfo& Property(std::string_view member, Getter getter, Setter setter,
                      std::vector<Param> params = {}) {
    Get(member, getter, params);
    return Put(member, setter, std::move(params));
  }

  template <class Fn>
  ClassInfo& Method(std::string_view member, Fn fn, std::vector<Param> params = {}) {
    builder_.AddMethod(member, Make(member, fn, std::move(params), false));
    return *this;
  }

  TypeInfo Build() { return builder_.Build(); }

 private:
  template <class Fn>
  Accessor Make(std::string_view member, Fn fn, std::vector<Param> params, bool is_putter) {
    return detail::MakeAccessor<C>(builder_.class_name(), member, fn, std::move(params), is_putter);
  }

  TypeInfoBuilder builder_;
};

std::optional<DispId> FindMember(const TypeInfo& info, std::string_view name);

// IDispatch::Invoke. Names are matched without regard to case. A property
// get may call a method and a method call may read a property, as Visual
// Basic allows; a put needs a putter. Errors from the member pass through
// unchanged; errors of the call itself are the DISP_E_* ones.
Variant Invoke(Object& object, DispId id, InvokeKind kind, std::span<const Variant> args = {});
Variant Invoke(Object& object, std::string_view name, InvokeKind kind,
               std::span<const Variant> args = {});
inline Variant Invoke(Object& object, std::string_view name, InvokeKind kind,
                      std::initializer_list<Variant> args) {
  return Invoke(object, name, kind, std::span(args.begin(), args.size()));
}

inline Variant GetProperty(Object& object, std::string_view name,
                           std::initializer_list<Variant> index = {}) {
  return Invoke(object, name, InvokeKind::PropertyGet, std::span(index.begin(), index.size()));
}

inline void PutProperty(Object& object, std::string_view name, Variant value) {
  Invoke(object, name, InvokeKind::PropertyPut, std::span(&value, 1));
}

inline Variant CallMethod(Object& object, std::string_view name,
                          std::initializer_list<Variant> args = {}) {
  return Invoke(object, name, InvokeKind::Method, std::span(args.begin(), args.size()));
}
inline Variant CallMethod(Object& object, std::string_view name, std::span<const Variant> args) {
  return Invoke(object, name, InvokeKind::Method, args);
}

}  // namespace torvik::automation
