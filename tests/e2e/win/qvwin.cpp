// qvwin: works the window of a Windows program from another process, for the end-to-end
// tests under wine. It finds a top-level window by its title and its controls by their
// ids, as an operator's screen reader would: no coordinates, no keyboard.
//
//   qvwin wait TITLE [SECONDS]        waits for the window; status 1 when it did not come
//   qvwin gone TITLE [SECONDS]        waits until no such window is there
//   qvwin click TITLE ID              clicks the control (posted: the handler may block)
//   qvwin text TITLE ID               prints the control's text
//   qvwin pos TITLE ID                prints a progress bar's position (PBM_GETPOS)
//   qvwin state TITLE ID              prints "enabled"/"disabled" and "checked"/"unchecked"
//   qvwin box CAPTION [SECONDS]       waits for a message box; prints its text
//   qvwin ok CAPTION                  presses the box's OK button
//   qvwin open PATH [SECONDS]         types PATH into the open file dialog and presses Open
//   qvwin close TITLE                 the title bar's close (the system command)
#include <windows.h>
// After windows.h, which it needs.
#include <commctrl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr DWORD kAnswerTimeout = 5000;  // ms a window may take to answer a message

HWND FindTopLevel(const char* className, const char* title) {
  return ::FindWindowA(className, title);
}

HWND WaitFor(const char* className, const char* title, double seconds) {
  const DWORD end = ::GetTickCount() + static_cast<DWORD>(seconds * 1000);
  for (;;) {
    HWND hWnd = FindTopLevel(className, title);
    if (hWnd != nullptr && ::IsWindowVisible(hWnd)) return hWnd;
    if (static_cast<LONG>(::GetTickCount() - end) >= 0) return nullptr;
    ::Sleep(50);
  }
}

HWND Control(const char* title, int id) {
  HWND hWnd = WaitFor(nullptr, title, 10);
  if (hWnd == nullptr) {
    std::fprintf(stderr, "qvwin: no window \"%s\"\n", title);
    std::exit(1);
  }
  HWND hControl = ::GetDlgItem(hWnd, id);
  if (hControl == nullptr) {
    std::fprintf(stderr, "qvwin: no control %d in \"%s\"\n", id, title);
    std::exit(1);
  }
  return hControl;
}

LRESULT Ask(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam) {
  DWORD_PTR result = 0;
  if (!::SendMessageTimeoutA(hWnd, message, wParam, lParam, SMTO_ABORTIFHUNG, kAnswerTimeout,
                             &result)) {
    std::fprintf(stderr, "qvwin: the window did not answer message 0x%x\n", message);
    std::exit(1);
  }
  return static_cast<LRESULT>(result);
}

std::string TextOf(HWND hWnd) {
  char text[4096] = "";
  Ask(hWnd, WM_GETTEXT, sizeof(text), reinterpret_cast<LPARAM>(text));
  return text;
}

// The box's text is its longest static text (the other static, if any, is the icon).
BOOL CALLBACK ReadBoxText(HWND hChild, LPARAM lParam) {
  auto* pText = reinterpret_cast<std::string*>(lParam);
  char className[64] = "";
  ::GetClassNameA(hChild, className, sizeof(className));
  if (_stricmp(className, "Static") != 0) return TRUE;
  const std::string text = TextOf(hChild);
  if (text.size() > pText->size()) *pText = text;
  return TRUE;
}

int Usage() {
  std::fprintf(stderr, "usage: qvwin wait|gone|click|text|pos|state|box|ok|open|close ...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  const std::string command = argv[1];
  const char* name = argv[2];
  const double seconds = argc > 3 ? std::atof(argv[3]) : 20;
  if (command == "wait") {
    HWND hWnd = WaitFor(nullptr, name, seconds);
    if (hWnd == nullptr) return 1;
    std::printf("%p\n", static_cast<void*>(hWnd));
    return 0;
  }
  if (command == "gone") {
    const DWORD end = ::GetTickCount() + static_cast<DWORD>(seconds * 1000);
    while (FindTopLevel(nullptr, name) != nullptr) {
      if (static_cast<LONG>(::GetTickCount() - end) >= 0) return 1;
      ::Sleep(50);
    }
    return 0;
  }
  if (command == "box") {
    HWND hBox = WaitFor("#32770", name, seconds);
    if (hBox == nullptr) return 1;
    std::string text;
    ::EnumChildWindows(hBox, &ReadBoxText, reinterpret_cast<LPARAM>(&text));
    std::printf("%s\n", text.c_str());
    return 0;
  }
  if (command == "ok") {
    HWND hBox = WaitFor("#32770", name, seconds);
    if (hBox == nullptr) return 1;
    ::PostMessageA(hBox, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
                   reinterpret_cast<LPARAM>(::GetDlgItem(hBox, IDOK)));
    return 0;
  }
  if (command == "open") {
    // The open dialog of the window's Load File: its file name box (cmb13, or edt1 in
    // the old style) takes the path, and Open is IDOK.
    const DWORD end = ::GetTickCount() + static_cast<DWORD>(seconds * 1000);
    HWND hDialog = nullptr;
    while ((hDialog = FindTopLevel("#32770", "Open")) == nullptr) {
      if (static_cast<LONG>(::GetTickCount() - end) >= 0) return 1;
      ::Sleep(50);
    }
    HWND hName = ::GetDlgItem(hDialog, 0x47C);
    if (hName == nullptr) hName = ::GetDlgItem(hDialog, 0x480);
    if (hName == nullptr) return 1;
    Ask(hName, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(name));
    ::PostMessageA(hDialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
                   reinterpret_cast<LPARAM>(::GetDlgItem(hDialog, IDOK)));
    return 0;
  }
  if (command == "close") {
    HWND hWnd = WaitFor(nullptr, name, seconds);
    if (hWnd == nullptr) return 1;
    ::PostMessageA(hWnd, WM_SYSCOMMAND, SC_CLOSE, 0);
    return 0;
  }
  if (argc < 4) return Usage();
  HWND hControl = Control(name, std::atoi(argv[3]));
  if (command == "click") {
    ::PostMessageA(hControl, BM_CLICK, 0, 0);
    return 0;
  }
  if (command == "text") {
    std::printf("%s\n", TextOf(hControl).c_str());
    return 0;
  }
  if (command == "pos") {
    std::printf("%ld\n", static_cast<long>(Ask(hControl, PBM_GETPOS, 0, 0)));
    return 0;
  }
  if (command == "state") {
    std::printf("%s %s\n", ::IsWindowEnabled(hControl) ? "enabled" : "disabled",
                Ask(hControl, BM_GETCHECK, 0, 0) == BST_CHECKED ? "checked" : "unchecked");
    return 0;
  }
  return Usage();
}
