/*
 * Checks how Variant values are built, compared and converted, mostly through tables of rows. A
 * Row holds an input, a target type and either the expected Variant or the expected error code.
 * CheckRows passes each row through Convert, which calls the matching To... method and wraps the
 * result in a Variant again, so the comparison covers the result's type as well as its value. The
 * last tests exercise the templates VariantCast and MakeVariant on enums, typed object pointers
 * and optionals.
 */
#include "automation/variant.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "automation/dispatch.hpp"
#include "automation/runtime.hpp"
#include "catch_com_error.hpp"

namespace torvik::automation {
namespace {

using test_support::CatchComError;

// The smallest object the tests can put in a Variant. Its type info is a function-local static,
// built on the first call and shared by every instance.
class Plain : public Object {
 public:
  const TypeInfo& GetTypeInfo() const override {
    static const TypeInfo info = ClassInfo<Plain>("Plain").Build();
    return info;
  }
};

enum class To { Double, Int16, Int32, Bool, String, Date, Object };

const char* TargetName(To to) {
  switch (to) {
    case To::Double:
      return "Double";
    case To::Int16:
      return "Integer";
    case To::Int32:
      return "Long";
    case To::Bool:
      return "Boolean";
    case To::String:
      return "String";
    case To::Date:
      return "Date";
    case To::Object:
      return "Object";
  }
  return "?";
}

// Returns a Variant whatever the target, so one comparison serves every row. Since equality also
// compares types, a ToInt16 that produced an I4 would fail its row even with the right number.
Variant Convert(const Variant& value, To to) {
  switch (to) {
    case To::Double:
      return value.ToDouble();
    case To::Int16:
      return value.ToInt16();
    case To::Int32:
      return value.ToInt32();
    case To::Bool:
      return Variant(value.ToBool());
    case To::String:
      return value.ToString();
    case To::Date:
      return value.ToDate();
    case To::Object:
      return value.ToObject();
  }
  return {};
}

// A type of its own for an expected error code. A bare std::int32_t in Row::expected would turn
// into an I4 Variant and be taken for an expected value.
struct Fails {
  std::int32_t hresult;
};

struct Row {
  Variant input;
  To to;
  std::variant<Variant, Fails> expected;
};

// A plain int literal makes an I4 Variant, so rows that need an I2 as input or result go through
// this cast. The value must fit in sixteen bits.
Variant I2(int value) {
  return static_cast<std::int16_t>(value);
}

// Runs each row under a trace naming its input and target, because a failure would otherwise point
// only at this function. A ComError from a row that should succeed is recorded as a failure and
// the loop goes on, so one bad row does not hide the rest.
void CheckRows(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.input << " to " << TargetName(row.to));
    if (const auto* expected = std::get_if<Variant>(&row.expected)) {
      try {
        EXPECT_EQ(Convert(row.input, row.to), *expected);
      } catch (const ComError& error) {
        ADD_FAILURE() << "threw " << error.hresult() << " " << error.what();
      }
    } else {
      const ComError error = CatchComError([&] { Convert(row.input, row.to); });
      EXPECT_EQ(error.hresult(), std::get<Fails>(row.expected).hresult) << error.what();
    }
  }
}

// Rows expect kMismatch where the input has no reading as the target, such as "abc" or Null as a
// number, and kOverflow where it is a number out of range, such as 40000 as an Int16.
constexpr Fails kMismatch{kRtTypeMismatch};
constexpr Fails kOverflow{kRtOverflow};

// Pins overload choice. A string literal is the delicate case: a pointer converts to bool by a
// built-in conversion, which C++ prefers to one through std::string, yet the literal must become a
// String. A nullptr must give an Object, not Empty or Null.
TEST(VariantTest, ConstructorsPickTheMatchingType) {
  const auto object = std::make_shared<Plain>();
  const struct {
    Variant value;
    VarType type;
  } rows[] = {
      {Variant(), VarType::Empty},
      {Variant::Null(), VarType::Null},
      {Variant(std::int16_t{1}), VarType::I2},
      {Variant(1), VarType::I4},
      {Variant(1.0), VarType::R8},
      {Variant(Date{1.0}), VarType::Date},
      {Variant("text"), VarType::String},
      {Variant(std::string("text")), VarType::String},
      {Variant(std::string_view("text")), VarType::String},
      {Variant(true), VarType::Bool},
      {Variant(object), VarType::Object},
      {Variant(ObjectPtr(object)), VarType::Object},
      {Variant::NullObject(), VarType::Object},
      {Variant(nullptr), VarType::Object},
  };
  for (const auto& row : rows) EXPECT_EQ(row.value.type(), row.type) << row.value;
}

// True is stored as -1, all sixteen bits set, and the numeric conversions keep that sign, so
// ToInt32 gives -1 and not 1.
TEST(VariantTest, BooleansAreSixteenBitsWithTrueAllOnes) {
  EXPECT_EQ(Variant(true).Get<VariantBool>()->value, -1);
  EXPECT_EQ(Variant(false).Get<VariantBool>()->value, 0);
  EXPECT_EQ(Variant(true).ToInt16(), -1);
  EXPECT_EQ(Variant(true).ToInt32(), -1);
  EXPECT_EQ(Variant(true).ToDouble(), -1.0);
  // Any bit set still reads as true, as it does for a VARIANT_BOOL written
  // by careless C code.
  EXPECT_TRUE(Variant(VariantBool{1}).ToBool());
  EXPECT_EQ(Variant(VariantBool{1}).ToString(), "True");
}

// Equality converts nothing: 1 as I4 differs from 1 as I2 and from 1.0. Objects compare by
// identity, so two separate Plain instances differ. Empty, Null and the null object are three
// distinct values. CheckRows depends on this strictness.
TEST(VariantTest, EqualityNeedsTheSameTypeAndValue) {
  const auto object = std::make_shared<Plain>();
  EXPECT_EQ(Variant("a"), Variant(std::string("a")));
  EXPECT_EQ(Variant(object), Variant(object));
  EXPECT_EQ(Variant::NullObject(), Variant(nullptr));
  EXPECT_NE(Variant(1), Variant(std::int16_t{1}));
  EXPECT_NE(Variant(1), Variant(1.0));
  EXPECT_NE(Variant(), Variant::Null());
  EXPECT_NE(Variant(), Variant::NullObject());
  EXPECT_NE(Variant(object), Variant(std::make_shared<Plain>()));
}

// Text may have blanks, tabs or newlines around the number, but the rest must be one decimal
// number: "1 2" and "1e" fail. "inf", "nan" and "0x10" fail too, although strtod would accept
// them. A number too small for a double reads as 0, one too large overflows. An Empty Variant is
// 0, while an empty string is a mismatch.
TEST(VariantTest, ToDouble) {
  const auto object = std::make_shared<Plain>();
  CheckRows({
      {I2(7), To::Double, 7.0},
      {-3, To::Double, -3.0},
      {2.5, To::Double, 2.5},
      {Date{1.5}, To::Double, 1.5},
      {true, To::Double, -1.0},
      {false, To::Double, 0.0},
      {Variant(), To::Double, 0.0},
      {"5.5", To::Double, 5.5},
      {" 7 ", To::Double, 7.0},
      {"\t-2.5E-1\n", To::Double, -0.25},
      {"1e3", To::Double, 1000.0},
      {"+4", To::Double, 4.0},
      {".5", To::Double, 0.5},
      {"5.", To::Double, 5.0},
      {"1e-999", To::Double, 0.0},
      {"1e999", To::Double, kOverflow},
      {"-1e999", To::Double, kOverflow},
      {"", To::Double, kMismatch},
      {"   ", To::Double, kMismatch},
      {"abc", To::Double, kMismatch},
      {"inf", To::Double, kMismatch},
      {"nan", To::Double, kMismatch},
      {"1,5", To::Double, kMismatch},
      {"1e", To::Double, kMismatch},
      {"--1", To::Double, kMismatch},
      {".", To::Double, kMismatch},
      {"0x10", To::Double, kMismatch},
      {"1 2", To::Double, kMismatch},
      {Variant::Null(), To::Double, kMismatch},
      {Variant(object), To::Double, kMismatch},
      {Variant::NullObject(), To::Double, kMismatch},
  });
}

// Rounding comes before the range check. 32767.4 rounds to 32767 and fits, while 32767.5 lies
// halfway, goes to the even 32768 and overflows. At the other end -32768.5 goes to the even -32768
// and fits. Text follows the same rule, so "4.5" gives 4 and "5.5" gives 6. NaN counts as an
// overflow.
TEST(VariantTest, ToIntegerRoundsHalvesToEven) {
  CheckRows({
      {2.5, To::Int16, I2(2)},
      {3.5, To::Int16, I2(4)},
      {-2.5, To::Int16, I2(-2)},
      {-3.5, To::Int16, I2(-4)},
      {2.4999, To::Int16, I2(2)},
      {2.5000001, To::Int16, I2(3)},
      {"5.5", To::Int16, I2(6)},
      {"4.5", To::Int16, I2(4)},
      {Date{2.5}, To::Int16, I2(2)},
      {true, To::Int16, I2(-1)},
      {Variant(), To::Int16, I2(0)},
      {32767.4, To::Int16, I2(32767)},
      {-32768.5, To::Int16, I2(-32768)},
      {32767.5, To::Int16, kOverflow},
      {40000, To::Int16, kOverflow},
      {std::numeric_limits<double>::quiet_NaN(), To::Int16, kOverflow},
      {"abc", To::Int16, kMismatch},
      {Variant::Null(), To::Int16, kMismatch},
      {0.5, To::Int32, 0},
      {1.5, To::Int32, 2},
      {I2(-7), To::Int32, -7},
      {2147483647.4, To::Int32, 2147483647},
      {-2147483648.5, To::Int32, std::numeric_limits<std::int32_t>::min()},
      {2147483648.0, To::Int32, kOverflow},
      {"2147483648", To::Int32, kOverflow},
      {" 12 ", To::Int32, 12},
      {"1e999", To::Int32, kOverflow},
      {"twelve", To::Int32, kMismatch},
  });
}

// Numbers are compared with zero without rounding, so 0.1 is true although it would round to 0.
// Text is accepted as true or false in any of the letter cases listed, or as a number, which makes
// "-0.0" false. Other words are a mismatch.
TEST(VariantTest, ToBool) {
  CheckRows({
      {0, To::Bool, false},
      {5, To::Bool, true},
      {I2(-1), To::Bool, true},
      {0.1, To::Bool, true},
      {Date{0.0}, To::Bool, false},
      {Variant(), To::Bool, false},
      {"True", To::Bool, true},
      {"false", To::Bool, false},
      {"TRUE", To::Bool, true},
      {" False ", To::Bool, false},
      {"1", To::Bool, true},
      {"0", To::Bool, false},
      {"-0.0", To::Bool, false},
      {"yes", To::Bool, kMismatch},
      {"", To::Bool, kMismatch},
      {Variant::Null(), To::Bool, kMismatch},
  });
}

TEST(VariantTest, ToString) {
  CheckRows({
      {I2(-5), To::String, "-5"},
      {123, To::String, "123"},
      {-2147483647 - 1, To::String, "-2147483648"},
      {5.5, To::String, "5.5"},
      {2.50, To::String, "2.5"},
      {-0.0, To::String, "0"},
      {0.1, To::String, "0.1"},
      {1.0 / 3.0, To::String, "0.333333333333333"},
      {100000000000000.0, To::String, "100000000000000"},
      {1e15, To::String, "1E+15"},
      {1e20, To::String, "1E+20"},
      {1e-7, To::String, "1E-07"},
      {0.0001, To::String, "0.0001"},
      {-1.5e-300, To::String, "-1.5E-300"},
      {123456789012345678.0, To::String, "1.23456789012346E+17"},
      {true, To::String, "True"},
      {false, To::String, "False"},
      {Variant(), To::String, ""},
      {"as is", To::String, "as is"},
      {Date{0.0}, To::String, "1899-12-30 00:00:00"},
      {Date{45000.5}, To::String, "2023-03-15 12:00:00"},
      {Date{-1.25}, To::String, "1899-12-29 06:00:00"},
      {Date{1e10}, To::String, kOverflow},
      {Variant::Null(), To::String, kMismatch},
      {Variant::NullObject(), To::String, kMismatch},
  });
}

// Numbers are taken as day counts, but text must be an ISO date, so the string "45000" fails. A
// time needs its seconds, a decimal point needs digits after it, and a trailing Z is allowed while
// an offset such as +01:00 is not. The calendar is checked: 29 February passes in 2024 and fails
// in 2023.
TEST(VariantTest, ToDate) {
  const Date morning = DateFromParts(2024, 1, 2, 3, 4, 5);
  CheckRows({
      {Date{1.5}, To::Date, Date{1.5}},
      {2, To::Date, Date{2.0}},
      {I2(-1), To::Date, Date{-1.0}},
      {2.25, To::Date, Date{2.25}},
      {Variant(), To::Date, Date{0.0}},
      {"2024-01-02", To::Date, DateFromParts(2024, 1, 2)},
      {"2024-01-02T03:04:05", To::Date, morning},
      {"2024-01-02 03:04:05", To::Date, morning},
      {"2024-01-02T03:04:05Z", To::Date, morning},
      {" 2024-01-02T03:04:05.250Z ", To::Date, AddSeconds(morning, 0.25)},
      {"1850-06-01T12:00:00", To::Date, DateFromParts(1850, 6, 1, 12, 0, 0)},
      {"2024-02-29", To::Date, DateFromParts(2024, 2, 29)},
      {"2023-02-29", To::Date, kMismatch},
      {"2024-13-01", To::Date, kMismatch},
      {"2024-1-02", To::Date, kMismatch},
      {"2024-01-02T24:00:00", To::Date, kMismatch},
      {"2024-01-02T03:04", To::Date, kMismatch},
      {"2024-01-02T03:04:05.", To::Date, kMismatch},
      {"2024-01-02T03:04:05+01:00", To::Date, kMismatch},
      {"01/02/2024", To::Date, kMismatch},
      {"45000", To::Date, kMismatch},
      {"", To::Date, kMismatch},
      {1e10, To::Date, kOverflow},
      {Variant::Null(), To::Date, kMismatch},
  });
}

// Only Empty is converted, to the null object; an object passes through as the same instance. A
// string holding a class name is not looked up.
TEST(VariantTest, ToObject) {
  const auto object = std::make_shared<Plain>();
  CheckRows({
      {Variant(object), To::Object, Variant(object)},
      {Variant::NullObject(), To::Object, Variant::NullObject()},
      {Variant(), To::Object, Variant::NullObject()},
      {1, To::Object, kMismatch},
      {"Plain", To::Object, kMismatch},
      {Variant::Null(), To::Object, kMismatch},
  });
}

// The negative enumerator checks that the sign survives the cast in both directions.
enum class Side : std::int32_t { East = 0, West = 1, Unknown = -1 };

TEST(VariantTest, CastsToEnumsAndTypedObjects) {
  EXPECT_EQ(VariantCast<Side>(Variant(1)), Side::West);
  EXPECT_EQ(VariantCast<Side>(Variant("-1")), Side::Unknown);
  EXPECT_EQ(MakeVariant(Side::Unknown), Variant(-1));

  const auto plain = std::make_shared<Plain>();
  EXPECT_EQ(VariantCast<std::shared_ptr<Plain>>(Variant(plain)), plain);
  EXPECT_EQ(VariantCast<std::shared_ptr<Plain>>(Variant::NullObject()), nullptr);

  // Derived from Plain, so only a check of the object's real type can tell that a Plain is not an
  // Other. The cast has to fail with a type mismatch; a null object, by contrast, casts to a null
  // pointer.
  class Other : public Plain {};
  const ComError error =
      CatchComError([&] { VariantCast<std::shared_ptr<Other>>(Variant(plain)); });
  EXPECT_EQ(error.hresult(), kRtTypeMismatch);
}

// Empty becomes nullopt here, not the 0 that a plain integer conversion gives. A value that is
// present is converted as usual, so "4" reads as 4. In the other direction an unset optional
// becomes Empty and not Null.
TEST(VariantTest, OptionalReadsEmptyAsNotGiven) {
  EXPECT_EQ(VariantCast<std::optional<std::int32_t>>(Variant()), std::nullopt);
  EXPECT_EQ(VariantCast<std::optional<std::int32_t>>(Variant("4")), 4);
  EXPECT_EQ(MakeVariant(std::optional<std::string>()), Variant());
  EXPECT_EQ(MakeVariant(std::optional<std::string>("x")), Variant("x"));
}

}  // namespace
}  // namespace torvik::automation
