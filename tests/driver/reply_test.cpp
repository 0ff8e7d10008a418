#include "link/reply.hpp"

#include <gtest/gtest.h>

#include "automation/com_error.hpp"

namespace torvik::link {
namespace {

struct FieldCase {
  const char* text;
  const char* key;
  const char* value;
};

constexpr const char* kStatus = "<html><!--RA=12+30.5&DEC=+45:10&GOTO=1&STATE=TRACK--></html>";

TEST(GetField, ReadsTheControllersFieldsWithTheirQuirks) {
  const FieldCase cases[] = {
      {kStatus, "RA", "12+30.5"},
      {kStatus, "DEC", "+45:10"},
      {kStatus, "GOTO", "1"},
      {kStatus, "STATE", "TRACK"},  // ends at "-->": no "&" follows
      {kStatus, "FOO", ""},
      {kStatus, "", "RA=12+30.5&DEC=+45:10&GOTO=1&STATE=TRACK"},
      {"", "RA", ""},
      // A key is plain text: found inside another key first.
      {"<!--XRA=1&RA=2-->", "RA", "1"},
      // The last value runs on to an "&" after the comment.
      {"<!--A=1&B=2--><a href=\"x?y&z\">", "B", "2--><a href=\"x?y"},
      // No "<!--": searched from the first character; no "-->": to the end.
      {"RA=5+34.5&DEC=1", "RA", "5+34.5"},
      {"<!--RA=5+34.5", "RA", "5+34.5"},
      {"<!--RA=5+34.5", "", "RA=5+34.5"},
      // Keys are case-sensitive; the character after the key is not examined.
      {"<!--ra=1&RA:2-->", "RA", "2"},
      {"<!--version=1.2B26-->", "version", "1.2B26"},
      {"<!--version=-->", "version", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetField(c.text, c.key), c.value) << c.text << " / " << c.key;
  }
}

TEST(GetField, NegativeLengthIsRuntimeError5) {
  const FieldCase cases[] = {
      {"<!--A=1-->B", "B", ""},         // after the first "-->", no "&" after it
      {"-->x<!--A=1", "", ""},          // "-->" before "<!--"
      {"<!--A=1&GOTO-->", "GOTO", ""},  // a key without "=" at the very end
  };
  for (const auto& c : cases) {
    try {
      GetField(c.text, c.key);
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const automation::ComError& e) {
      EXPECT_EQ(e.hresult(), automation::kRtInvalidProcedureCall) << c.text;
    }
  }
}

TEST(GetFlag, OnlyExactlyOneIsTrue) {
  EXPECT_TRUE(GetFlag("<!--GOTO=1-->", "GOTO"));
  for (const char* text :
       {"<!--GOTO=0-->", "<!--GOTO=1 -->", "<!--GOTO=true-->", "<!--X=1-->", "<!--GOTO=11-->"}) {
    EXPECT_FALSE(GetFlag(text, "GOTO")) << text;
  }
}

}  // namespace
}  // namespace torvik::link
