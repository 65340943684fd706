// The reader against archives made by other writers: the package writer of the test fixtures
// (node) and Info-ZIP's zip, plain and streamed (ZIP64 fields, stdin entries). The build makes
// them (see CMakeLists.txt) from files of the source tree.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/zip.h"
#ifdef _WIN32
#include "support/test_paths.h"
#endif

namespace lumeno {
namespace {

std::string env_path(const char* variable, const std::string& relative) {
  const char* base = std::getenv(variable);
  std::string path = std::string(base ? base : "") + "/" + relative;
#ifdef _WIN32
  const std::wstring wide = lumeno::testing::windows_path(path);
  path.assign(wide.begin(), wide.end());  // the paths here are ASCII
#endif
  return path;
}

Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes source_file(const std::string& relative) {
  return read_file(env_path("LUMENO_SOURCE_DIR", relative));
}

struct Expected {
  std::string name;
  std::string source;  // "" for a folder entry
};

void expect_archive(const std::string& file, const std::vector<Expected>& expected) {
  SCOPED_TRACE(file);
  const Bytes bytes = read_file(env_path("LUMENO_BINARY_DIR", "zip-fixtures/" + file));
  ASSERT_FALSE(bytes.empty());
  auto archive = open_zip(bytes);
  ASSERT_TRUE(archive) << archive.error().message;
  ASSERT_EQ(archive->entries.size(), expected.size());
  // Info-ZIP stores entries in the order the file system lists them: match by name.
  for (const Expected& want : expected) {
    SCOPED_TRACE(want.name);
    const ZipEntry* entry = nullptr;
    for (const ZipEntry& e : archive->entries) {
      if (e.name == want.name)
        entry = &e;
    }
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->folder, want.source.empty());
    Bytes content;
    auto read = read_zip_entry(*archive, *entry, [&](ByteView piece) -> Result<> {
      content.insert(content.end(), piece.begin(), piece.end());
      return {};
    });
    ASSERT_TRUE(read) << read.error().message;
    if (!want.source.empty())
      EXPECT_EQ(content, source_file(want.source));
    else
      EXPECT_TRUE(content.empty());
  }
}

const std::string kNebula = "tests/fixtures/package/resources/nebula/";

TEST(ZipArchives, PackageWriter) {
  expect_archive("node.zip", {{"resources/", ""},
                              {"resources/nebula/", ""},
                              {"resources/nebula/nebula.exe", kNebula + "nebula.exe"},
                              {"resources/nebula/wintun.dll", kNebula + "wintun.dll"},
                              {"big/zip.cpp", "src/core/zip.cpp"},
                              {"other/zip_test.cpp", "src/core/zip_test.cpp"}});
}

TEST(ZipArchives, InfoZip) {
  expect_archive("infozip.zip", {{"nebula/", ""},
                                 {"nebula/lumeno-lan-svc.exe", kNebula + "lumeno-lan-svc.exe"},
                                 {"nebula/nebula-cert.exe", kNebula + "nebula-cert.exe"},
                                 {"nebula/nebula.exe", kNebula + "nebula.exe"},
                                 {"nebula/wintun.dll", kNebula + "wintun.dll"}});
}

TEST(ZipArchives, InfoZipStreamed) {
  expect_archive("infozip-stream.zip", {{"-", "src/core/zip.cpp"}});
  expect_archive("infozip-stdin.zip", {{"-", "src/core/zip.cpp"}});
  expect_archive("infozip-stream-no64.zip", {{"-", "src/core/zip.cpp"}});
}

}  // namespace
}  // namespace lumeno
