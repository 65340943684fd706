// The support log under Wine: off unless a file is named, one well-formed line per write, lines
// from several threads kept whole, appended to what the file already holds.
#include "platform/win/support_log.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/win/prelude.h"
#include "support/test_files.h"
#include "support/test_paths.h"

namespace lumeno {
namespace {

// getline drops the LF, and an LF at the end of the text adds no empty last line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

TEST(SupportLog, OffUnlessAFileCanBeOpened) {
  // The log state belongs to the process, so this holds only while no earlier test has left a log
  // open.
  EXPECT_FALSE(support_log::enabled());  // nothing opened yet
  support_log::write("nowhere");         // no file, no failure
  support_log::open(L"");
  EXPECT_FALSE(support_log::enabled());
  // A file that cannot be made leaves the log off rather than stopping the program.
  const std::wstring missing = testing::env_dir("LUMENO_BINARY_DIR") + L"\\no-such-folder\\x.log";
  support_log::open(missing);
  EXPECT_FALSE(support_log::enabled());
  support_log::write("nowhere either");
  EXPECT_EQ(GetFileAttributesW(missing.c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST(SupportLog, AppendsWholeLinesFromEveryThread) {
  const std::wstring folder = testing::env_dir("LUMENO_BINARY_DIR") + L"\\test-output";
  CreateDirectoryW(folder.c_str(), nullptr);
  const std::wstring path = folder + L"\\support_log_test.log";
  // Removes what a previous run left, since the line count below must be exact.
  DeleteFileW(path.c_str());
  testing::write_file(path, "earlier run\n");

  support_log::open(path);
  ASSERT_TRUE(support_log::enabled());
  support_log::write("runtime C:\\rt\\120.0.2210.91 version 120.0.2210.91");
  support_log::write("two\r\nlines");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i)
        support_log::write("thread " + std::to_string(t) + " step " + std::to_string(i));
    });
  for (std::thread& t : threads)
    t.join();
  support_log::close();
  EXPECT_FALSE(support_log::enabled());
  // Must leave no trace; the count below would be one higher.
  support_log::write("after close");

  const std::vector<std::string> lines = lines_of(testing::read_file(path));
  // One earlier line, two single writes and 4 * 50 lines from the threads: 203.
  ASSERT_EQ(lines.size(), 1u + 2u + 200u);
  EXPECT_EQ(lines[0], "earlier run");
  // Group 1 is the process id, group 2 the text.
  const std::regex head(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z (\d+) (.*)$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[1], m, head)) << lines[1];
  EXPECT_EQ(m[1].str(), std::to_string(GetCurrentProcessId()));
  EXPECT_EQ(m[2].str(), "runtime C:\\rt\\120.0.2210.91 version 120.0.2210.91");
  ASSERT_TRUE(std::regex_match(lines[2], m, head));
  // CR and LF are replaced one by one, hence two spaces.
  EXPECT_EQ(m[2].str(), "two  lines");
  // The next step expected from each thread. Lines of different threads may interleave in any
  // order, but those of one thread must appear as 0, 1, 2 and so on.
  int per_thread[4] = {};
  for (size_t i = 3; i < lines.size(); ++i) {
    ASSERT_TRUE(std::regex_match(lines[i], m, head)) << lines[i];
    const std::string text = m[2].str();
    ASSERT_EQ(text.rfind("thread ", 0), 0u) << text;
    // "thread " is 7 characters long, so the digit is at index 7; one digit is enough for threads
    // 0 to 3. The check that follows guards the array index.
    const int t = text[7] - '0';
    ASSERT_TRUE(t >= 0 && t < 4);
    EXPECT_EQ(text, "thread " + std::to_string(t) + " step " + std::to_string(per_thread[t]++));
  }
  EXPECT_EQ(support_log::hex(0x80004005UL), "0x80004005");
}

}  // namespace
}  // namespace lumeno
