/*
 * Pins down both directions of the UTF conversion and how they treat bad input: the strict encoder
 * yields nothing, while the lossy one and the decoder put U+FFFD in its place. ascii_iequals from
 * core/text.h is covered here too.
 */
#include "core/utf.h"

#include <gtest/gtest.h>

#include "core/text.h"

namespace lumeno {
namespace {

TEST(Utf, Utf16ToUtf8) {
  EXPECT_EQ(utf16_to_utf8(L"C:\\Lumeno"), "C:\\Lumeno");
  EXPECT_EQ(utf16_to_utf8(L"\x041F\x0430\x043F\x043A\x0430"), "\xD0\x9F\xD0\xB0\xD0\xBF\xD0\xBA\xD0\xB0");
  const wchar_t pair[] = {0xD83D, 0xDE00, 0};  // U+1F600 as a surrogate pair
  EXPECT_EQ(utf16_to_utf8(pair), "\xF0\x9F\x98\x80");
}

TEST(Utf, UnpairedSurrogatesAreDetected) {
  const wchar_t lone_high[] = {L'a', 0xD800, L'b', 0};
  const wchar_t lone_low[] = {0xDC00, 0};
  const wchar_t high_at_end[] = {L'x', 0xDBFF, 0};
  const wchar_t reversed[] = {0xDC00, 0xD800, 0};
  for (const wchar_t* s : {lone_high, lone_low, high_at_end, reversed}) {
    EXPECT_EQ(utf16_to_utf8(s), std::nullopt);
  }
  // The literal is split because a hex escape swallows every hex digit after it, and "b" is one.
  EXPECT_EQ(utf16_to_utf8_lossy(lone_high), "a\xEF\xBF\xBD" "b");
}

TEST(Utf, Utf8ToUtf16RoundTripsAndReplacesInvalid) {
  EXPECT_EQ(utf8_to_utf16("\xD0\x9F\xF0\x9F\x98\x80"), (std::wstring{0x041F, 0xD83D, 0xDE00}));
  EXPECT_EQ(utf8_to_utf16("a\xFF" "b"), (std::wstring{L'a', 0xFFFD, L'b'}));
  // Bytes that cannot form a character are replaced one by one, so C0 80 gives two U+FFFD and ED
  // A0 80 three.
  EXPECT_EQ(utf8_to_utf16("\xC0\x80"), (std::wstring{0xFFFD, 0xFFFD}));  // overlong NUL
  EXPECT_EQ(utf8_to_utf16("\xED\xA0\x80"), (std::wstring{0xFFFD, 0xFFFD, 0xFFFD}));  // surrogate
}

TEST(Ascii, FoldsOnlyAsciiLetters) {
  EXPECT_TRUE(ascii_iequals(L"/UPDATE", L"/update"));
  EXPECT_TRUE(ascii_iequals(L"/Args", L"/aRGS"));
  EXPECT_FALSE(ascii_iequals(L"/update", L"/updatf"));
  EXPECT_FALSE(ascii_iequals(L"\x0410", L"\x0430"));  // Cyrillic А/а are not folded
  EXPECT_FALSE(ascii_iequals(L"/r", L"/r "));
}

}  // namespace
}  // namespace lumeno
