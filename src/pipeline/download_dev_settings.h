// Test build only: shorter download time-outs from the environment, so that tests of the whole
// program need not wait out the product's 15 and 60 seconds. Compiled only into
// LumenoSetup-dev.exe (LUMENO_DEV_BUILD); the product always uses the fixed values.
//   LUMENO_DEV_CONNECT_TIMEOUT_MS   connect time-out in milliseconds (1 to 3600000)
//   LUMENO_DEV_READ_TIMEOUT_MS      read time-out in milliseconds (1 to 3600000)
// An empty variable counts as not set; anything else that is not such a number is an error
// (the program then does not start).
#pragma once

#if !defined(LUMENO_DEV_BUILD)
#error "download_dev_settings.h belongs to the test build only"
#endif

#include <functional>
#include <optional>
#include <string>

#include "core/result.h"
#include "core/utf.h"
#include "pipeline/download.h"

namespace lumeno {

[[nodiscard]] inline Result<DownloadSettings> download_settings_from_dev_environment(
    const std::function<std::optional<std::wstring>(const wchar_t* name)>& environment) {
  DownloadSettings settings;
  struct Variable {
    const wchar_t* name;
    std::chrono::milliseconds* value;
  } variables[] = {{L"LUMENO_DEV_CONNECT_TIMEOUT_MS", &settings.connect_timeout},
                   {L"LUMENO_DEV_READ_TIMEOUT_MS", &settings.read_timeout}};
  for (const auto& v : variables) {
    const auto text = environment(v.name);
    if (!text || text->empty())
      continue;
    long long ms = 0;
    bool ok = text->size() <= 7;
    for (wchar_t c : *text) {
      ok = ok && c >= L'0' && c <= L'9';
      ms = ms * 10 + (c - L'0');
    }
    if (!ok || ms < 1 || ms > 3600000)
      return fail(utf16_to_utf8_lossy(v.name) +
                  " must be a number of milliseconds from 1 to 3600000");
    *v.value = std::chrono::milliseconds(ms);
  }
  return settings;
}

}  // namespace lumeno
