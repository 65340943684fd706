// Test-only seams of the machine-wide update. They exist only in the build of
// system_update.cpp that the tests link (LUMENO_ENGINE_TEST_HOOKS); the program's own build
// has neither the declarations' definitions nor the calls.
#pragma once

#if defined(LUMENO_ENGINE_TEST_HOOKS)

#include <functional>
#include <string>

namespace lumeno::test_hooks {

// Called with the installer file's path once it is written and closed, before it is opened
// again for the digest check.
extern std::function<void(const std::wstring& installer)> after_installer_written;
// Called with the installer file's path after the digest check and the registry check, right
// before the installer is started (the read handle is open).
extern std::function<void(const std::wstring& installer)> before_installer_start;

}  // namespace lumeno::test_hooks

#endif
