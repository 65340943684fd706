// The one way our code includes Windows headers: this file first, then any further system header
// a file needs (shellapi.h, winhttp.h, ...). Only files built for Windows alone may include it:
// src/platform/win, and in the other folders the files that their CMakeLists.txt adds only
// `if(WIN32)` (the window shell, the dev shell, the WinHTTP download, the engine's effects, the
// install run, the *_win.cpp answers of release/). Every other file is portable, and the host
// build, which has no Windows headers at all, keeps it so.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
