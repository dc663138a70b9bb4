// The wine test's hand on the tray: it posts menu commands to the tray's
// hidden window and tells whether processes have ended.
//
//   tray_poke.exe command <id>     posts WM_COMMAND <id> to the window of
//                                  class "OrvaneTrayWindow"; exit 1 when
//                                  there is no such window
//   tray_poke.exe gone <pid>...    exit 0 when none of the processes runs
//                                  any more, 1 when one still does
//   tray_poke.exe box              prints the text of the tray's error box
//                                  (a message box titled "Orvane") and
//                                  closes it; exit 1 when none is shown
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <iterator>

namespace {

int usage() {
  std::fprintf(stderr, "usage: tray_poke.exe command <id> | gone <pid>... | box\n");
  return 2;
}

bool parseNumber(const wchar_t* text, unsigned long& out) {
  wchar_t* end = nullptr;
  out = std::wcstoul(text, &end, 10);
  return end != text && *end == L'\0';
}

int postCommand(unsigned long id) {
  HWND window = FindWindowW(L"OrvaneTrayWindow", nullptr);
  if (window == nullptr) {
    std::fprintf(stderr, "no OrvaneTrayWindow\n");
    return 1;
  }
  if (!PostMessageW(window, WM_COMMAND, MAKEWPARAM(id, 0), 0)) {
    std::fprintf(stderr, "PostMessageW failed: error %lu\n", GetLastError());
    return 1;
  }
  return 0;
}

bool running(unsigned long pid) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return false;  // no such process (any more)
  DWORD code = 0;
  bool alive = GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
  CloseHandle(process);
  return alive;
}

// A message box is a dialog whose text is the static control 0xFFFF.
int closeErrorBox() {
  HWND box = FindWindowW(L"#32770", L"Orvane");
  if (box == nullptr) return 1;
  wchar_t text[2048] = {};
  GetDlgItemTextW(box, 0xFFFF, text, static_cast<int>(std::size(text)));
  char utf8[8192] = {};
  WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8, sizeof utf8 - 1, nullptr, nullptr);
  std::printf("%s\n", utf8);
  PostMessageW(box, WM_COMMAND, IDOK, 0);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 3 && std::wcscmp(argv[1], L"command") == 0) {
    unsigned long id = 0;
    if (!parseNumber(argv[2], id) || id > 0xffff) return usage();
    return postCommand(id);
  }
  if (argc >= 3 && std::wcscmp(argv[1], L"gone") == 0) {
    int status = 0;
    for (int i = 2; i < argc; ++i) {
      unsigned long pid = 0;
      if (!parseNumber(argv[i], pid)) return usage();
      if (running(pid)) {
        std::printf("%lu still runs\n", pid);
        status = 1;
      }
    }
    return status;
  }
  if (argc == 2 && std::wcscmp(argv[1], L"box") == 0) return closeErrorBox();
  return usage();
}
