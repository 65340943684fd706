// The reference of the exe-size figure: a Windows GUI program that does nothing, linked as
// LumenoSetup.exe is, so that its size is what the toolchain alone costs.
#include "platform/win/prelude.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  return 0;
}
