#include "platform/win/error.h"

#include <gtest/gtest.h>

namespace lumeno::win {
namespace {

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The system message itself differs between Windows and Wine; only our tail is ours.
TEST(OsErrorText, SystemTextThenCodeTail) {
  for (DWORD code : {DWORD{2}, DWORD{5}, DWORD{32}, DWORD{12002}, DWORD{0x7FFFFFFF}}) {
    SCOPED_TRACE(code);
    std::string text = os_error_text(code);
    EXPECT_TRUE(ends_with(text, " (os error " + std::to_string(code) + ")")) << text;
    EXPECT_GT(text.size(), (" (os error " + std::to_string(code) + ")").size());
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(text.find('\r'), std::string::npos);
  }
  EXPECT_EQ(os_fail(5).error().message, os_error_text(5));
}

}  // namespace
}  // namespace lumeno::win
