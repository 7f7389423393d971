/*
 * Feeds whole form texts to ReadForm and checks either the object it returns or the message of the
 * EReadError it throws. The accepted texts cover line endings, blank lines and the kinds of value;
 * the refused ones come as a table of text and message. The messages include line numbers, so a
 * change in how lines are counted fails here as well.
 */
#include "rtl/Forms.h"

#include <gtest/gtest.h>

#include "rtl/SysUtils.h"

namespace rtl {
namespace {

TEST(ReadForm, ReadsAWellFormedForm) {
  // Mixes CRLF and LF, with blank lines before, inside and after the object. The doubled quote
  // must come back as one, and '' as an empty value.
  const TFormObject Form = ReadForm(
      "\r\n"
      "object ImagesResource1: TImagesResource1\r\n"
      "  OldCreateOrder = False\r\n"
      "\n"
      "  Height = 300\n"
      "  Width = -600\n"
      "  Caption = 'It''s here'\n"
      "  Hint = ''\n"
      "end\n\n");
  EXPECT_EQ(Form.Name, "ImagesResource1");
  EXPECT_EQ(Form.ClassName, "TImagesResource1");
  const std::vector<std::pair<std::string, std::string>> Expected = {{"OldCreateOrder", "False"},
                                                                     {"Height", "300"},
                                                                     {"Width", "-600"},
                                                                     {"Caption", "It's here"},
                                                                     {"Hint", ""}};
  // Fatal on a mismatch, because the loop below indexes the form's list by the expected size.
  ASSERT_EQ(Form.Properties.size(), Expected.size());
  // Compared by index, so the properties must keep the order of the text.
  for (std::size_t I = 0; I < Expected.size(); ++I) {
    EXPECT_EQ(Form.Properties[I].Name, Expected[I].first);
    EXPECT_EQ(Form.Properties[I].Value, Expected[I].second);
  }
}

TEST(ReadForm, ObjectWithoutProperties) {
  // No space after the colon and no newline after "end": neither is required.
  const TFormObject Form = ReadForm("object A:TA\nend");
  EXPECT_EQ(Form.Name, "A");
  EXPECT_EQ(Form.ClassName, "TA");
  EXPECT_TRUE(Form.Properties.empty());
}

TEST(ReadForm, RefusesMalformedForms) {
  struct TCase {
    const char* Text;
    // Without the "Invalid form: " prefix, which the comparison adds.
    const char* Message;
  };
  const TCase Cases[] = {
      {"", "line 1: no object"},
      {"\n  \n", "line 3: no object"},
      {"objekt A: TA\nend", "line 1: expected \"object <Name>: <Class>\""},
      {"object : TA\nend", "line 1: expected an object name"},
      {"object A TA\nend", "line 1: expected \":\" after the name"},
      {"object A:\nend", "line 1: expected a class name"},
      {"object A: TA extra\nend", "line 1: unexpected text after the class name"},
      {"object A: TA\n  Height 300\nend", "line 2: expected \"=\" after Height"},
      {"object A: TA\n  = 300\nend", "line 2: expected a property name or \"end\""},
      {"object A: TA\n  Height =\nend", "line 2: invalid value of Height"},
      {"object A: TA\n  Height = 3x\nend", "line 2: invalid value of Height"},
      {"object A: TA\n  Height = -\nend", "line 2: invalid value of Height"},
      {"object A: TA\n  Flag = true\nend", "line 2: invalid value of Flag"},
      {"object A: TA\n  S = 'open\nend", "line 2: unterminated string in S"},
      {"object A: TA\n  S = 'a' 'b'\nend", "line 2: unexpected text after the string in S"},
      {"object A: TA\n  object B: TB\n  end\nend", "line 2: nested objects are not supported"},
      {"object A: TA\n  Height = 1\n", "line 3: missing \"end\""},
      {"object A: TA\nend\nobject B: TB\nend", "line 3: text after the end of the object"},
  };
  for (const TCase& Case : Cases) {
    try {
      ReadForm(Case.Text);
      // Reached only when nothing was thrown; it is not fatal, so the remaining cases still run.
      ADD_FAILURE() << "accepted: " << Case.Text;
    } catch (const EReadError& E) {
      EXPECT_EQ(E.Message(), std::string("Invalid form: ") + Case.Message) << Case.Text;
    }
  }
}

}  // namespace
}  // namespace rtl
