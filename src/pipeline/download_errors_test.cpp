/*
 * Pins the exact wording of the download's failure texts by comparing whole strings, so a changed
 * space, bracket or phrase fails the test.
 */
#include "pipeline/download_errors.h"

#include <gtest/gtest.h>

namespace lumeno {
namespace {

TEST(DownloadErrors, TextsKeepTheirForm) {
  const std::string url = "https://localhost:8443/releases/Lumeno_0.2.10_portable.zip";
  EXPECT_EQ(
      sending_error(url),
      "error sending request for url (https://localhost:8443/releases/Lumeno_0.2.10_portable.zip)");
  EXPECT_EQ(redirect_error(url),
            "error following redirect for url "
            "(https://localhost:8443/releases/Lumeno_0.2.10_portable.zip)");
  // 499 and 500 sit on either side of the switch from client to server wording; 499 and 599 have
  // no phrase in the table and so bring out the placeholder.
  struct Case {
    std::uint32_t status;
    const char* text;
  } cases[] = {
      {404, "HTTP status client error (404 Not Found) for url (u)"},
      {400, "HTTP status client error (400 Bad Request) for url (u)"},
      {403, "HTTP status client error (403 Forbidden) for url (u)"},
      {429, "HTTP status client error (429 Too Many Requests) for url (u)"},
      {499, "HTTP status client error (499 <unknown status code>) for url (u)"},
      {500, "HTTP status server error (500 Internal Server Error) for url (u)"},
      {503, "HTTP status server error (503 Service Unavailable) for url (u)"},
      {599, "HTTP status server error (599 <unknown status code>) for url (u)"},
  };
  for (const auto& c : cases) {
    // Names the status in a failure's output, as all cases share one check; EXPECT_EQ lets the
    // loop go on after a mismatch.
    SCOPED_TRACE(c.status);
    EXPECT_EQ(status_error(c.status, "u"), c.text);
  }
}

}  // namespace
}  // namespace lumeno
