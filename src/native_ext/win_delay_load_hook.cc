// Windows only.  The add-on imports the host's functions lazily from
// "node.exe".  When the first of them is needed, this hook answers the
// loader's request for that module itself: with the already loaded
// "libnode.dll" where the host runs as a library, and otherwise with the
// process's main executable, whatever its file is called.
#ifdef _MSC_VER

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <delayimp.h>
#include <string.h>

namespace {

FARPROC WINAPI answerHostModule(unsigned int event, PDelayLoadInfo info) {
  if (event != dliNotePreLoadLibrary || info == nullptr || info->szDll == nullptr) return nullptr;
  if (_stricmp(info->szDll, "node.exe") != 0) return nullptr;
  HMODULE host = GetModuleHandleA("libnode.dll");
  if (host == nullptr) host = GetModuleHandleA(nullptr);
  return reinterpret_cast<FARPROC>(host);
}

}  // namespace

// The loader calls this hook for every delay-load event of the add-on.
extern "C" decltype(__pfnDliNotifyHook2) __pfnDliNotifyHook2 = answerHostModule;

#endif  // _MSC_VER
