// The window platform the flash writer was written for, as a small stand-in: on Qt 6
// Widgets (Linux) or on the Win32 API itself (Windows). This header is free of Qt: the
// system's own code includes it, and only the sources under platform/ui see Qt.
//
// What is here is what the tool's window code calls, each doing what the tool relies
// on: an application object, dialogs built from a control template in dialog units,
// buttons, the log edit, the progress bar, the status line, static message tables,
// synchronous SendMessageA, message boxes and the common file dialog.
#pragma once

#include <cstddef>
#include <string>

#include "platform/kernel/kernel.h"

#ifdef _WIN32
// On Windows the handles, messages, styles and records are the platform's own
// (kernel.h brought <windows.h>).
#include <commctrl.h>
#include <commdlg.h>

// The notifications of the board and the window code go through the layer's own
// synchronous dispatch (SendMessageA below), never through user32's, which would cost
// the flash loop far too much per byte. The names are taken over as the platform's
// headers themselves map SendMessage to SendMessageA.
#undef SendMessageA
#define SendMessageA QvSendMessageA
#define IsWindow QvIsWindow

constexpr UINT ID_HELP = 0xE146;

#else
// Opaque handles. A call on a handle whose object is gone fails safely (0 or FALSE).
struct WindowHandle;
using HWND = WindowHandle*;
struct IconHandle;
using HICON = IconHandle*;
using HCURSOR = HICON;
struct DeviceContext;
using HDC = DeviceContext*;
using INT_PTR = std::intptr_t;

// Window messages.
constexpr UINT WM_PAINT = 0x000F;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_ICONERASEBKGND = 0x0027;
constexpr UINT WM_QUERYDRAGICON = 0x0037;
constexpr UINT WM_COMMAND = 0x0111;
constexpr UINT WM_USER = 0x0400;

// Notification codes and command ids.
constexpr UINT BN_CLICKED = 0;
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr UINT ID_HELP = 0xE146;

// Progress-bar messages.
constexpr UINT PBM_SETPOS = WM_USER + 2;
constexpr UINT PBM_SETRANGE32 = WM_USER + 6;
constexpr UINT PBM_GETPOS = WM_USER + 8;

// Message boxes.
constexpr UINT MB_OK = 0x00000000;
constexpr UINT MB_ICONERROR = 0x00000010;
constexpr UINT MB_ICONINFORMATION = 0x00000040;

// Buttons.
constexpr UINT BST_UNCHECKED = 0;
constexpr UINT BST_CHECKED = 1;

// Icons.
constexpr int ICON_SMALL = 0;
constexpr int ICON_BIG = 1;
constexpr int SM_CXICON = 11;
constexpr int SM_CYICON = 12;

// File dialog flags.
constexpr DWORD OFN_OVERWRITEPROMPT = 0x00000002;
constexpr DWORD OFN_HIDEREADONLY = 0x00000004;
constexpr DWORD OFN_FILEMUSTEXIST = 0x00001000;

// Window styles, as the dialog template gives them.
constexpr DWORD WS_OVERLAPPED = 0x00000000;
constexpr DWORD WS_POPUP = 0x80000000;
constexpr DWORD WS_CHILD = 0x40000000;
constexpr DWORD WS_VISIBLE = 0x10000000;
constexpr DWORD WS_DISABLED = 0x08000000;
constexpr DWORD WS_CAPTION = 0x00C00000;
constexpr DWORD WS_BORDER = 0x00800000;
constexpr DWORD WS_VSCROLL = 0x00200000;
constexpr DWORD WS_HSCROLL = 0x00100000;
constexpr DWORD WS_SYSMENU = 0x00080000;
constexpr DWORD WS_GROUP = 0x00020000;
constexpr DWORD WS_TABSTOP = 0x00010000;
constexpr DWORD WS_MINIMIZEBOX = 0x00020000;  // same bit as WS_GROUP: only meaningful on a window
constexpr DWORD WS_MAXIMIZEBOX = 0x00010000;  // same bit as WS_TABSTOP: only meaningful on a window
constexpr DWORD WS_EX_STATICEDGE = 0x00020000;
constexpr DWORD WS_EX_APPWINDOW = 0x00040000;
constexpr DWORD DS_MODALFRAME = 0x0080;
constexpr DWORD DS_SETFONT = 0x0040;
constexpr DWORD DS_CENTER = 0x0800;
constexpr DWORD BS_PUSHBUTTON = 0x0000;
constexpr DWORD BS_DEFPUSHBUTTON = 0x0001;
constexpr DWORD BS_AUTORADIOBUTTON = 0x0009;
constexpr DWORD BS_GROUPBOX = 0x0007;
constexpr DWORD BS_CENTER = 0x0300;
constexpr DWORD BS_VCENTER = 0x0C00;
constexpr DWORD BS_PUSHLIKE = 0x1000;
constexpr DWORD ES_MULTILINE = 0x0004;
constexpr DWORD ES_AUTOVSCROLL = 0x0040;
constexpr DWORD ES_AUTOHSCROLL = 0x0080;
constexpr DWORD ES_READONLY = 0x0800;
constexpr DWORD ES_WANTRETURN = 0x1000;
constexpr DWORD SS_LEFT = 0x0000;
constexpr DWORD SS_CENTER = 0x0001;
constexpr DWORD SS_RIGHT = 0x0002;
constexpr DWORD SS_CENTERIMAGE = 0x0200;

struct RECT {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
};
using LPRECT = RECT*;
#endif  // _WIN32

class CRect : public RECT {
 public:
  CRect() : RECT{0, 0, 0, 0} {}
  int Width() const { return right - left; }
  int Height() const { return bottom - top; }
};

// ---------------------------------------------------------------------------------
// Resources: the dialog templates and icons the application registers at start-up.

enum class ControlKind {
  GroupBox,     // BS_GROUPBOX frame with a caption
  RadioButton,  // BS_AUTORADIOBUTTON, with BS_PUSHLIKE drawn as a push button
  PushButton,   // BS_PUSHBUTTON
  Edit,         // edit control; ES_MULTILINE for the log
  Progress,     // progress bar
  Static,       // static text
};

// One control of a template. Every control is shown: as in the original's resource
// scripts, controls are visible unless said otherwise, and no template here says so.
struct DialogControl {
  int id;  // -1 for a control without id
  ControlKind kind;
  DWORD style;    // WS_, BS_, ES_ and SS_ bits
  DWORD exStyle;  // WS_EX_ bits
  const char* text;
  short x, y, cx, cy;  // dialog units
};

struct DialogTemplate {
  UINT id;
  DWORD style;    // WS_ and DS_ bits
  DWORD exStyle;  // WS_EX_ bits
  short x, y, cx, cy;
  const char* caption;
  const char* fontName;
  int pointSize;
  int weight;
  int charset;
  const DialogControl* controls;
  std::size_t controlCount;
};

// Registers a template under its id; CDialog(id) finds it there. The table must
// outlive every dialog built from it (in practice: static data).
void RegisterDialogTemplate(const DialogTemplate* pTemplate);

// An icon resource: images of several sizes, each an XPM picture (as C text).
struct IconImage {
  int size;  // pixels, square
  const char* const* xpm;
};
void RegisterIconResource(UINT id, const IconImage* images, std::size_t count);

// ---------------------------------------------------------------------------------
// Message tables.

class CCmdTarget;
struct MessageEntry {
  UINT message;
  UINT code;  // notification code for WM_COMMAND entries
  UINT id;    // control id for WM_COMMAND entries, 0 otherwise
  LRESULT (*handler)(CCmdTarget* target, WPARAM wParam, LPARAM lParam);
};
struct MessageMap {
  const MessageMap* (*base)();
  const MessageEntry* entries;  // ends with an entry whose handler is null
};

class CCmdTarget {
 public:
  virtual ~CCmdTarget() = default;
  // Looks the message up in this class's table, then in the base classes' tables.
  // Returns the entry, or null when no table has one.
  const MessageEntry* FindMessageEntry(UINT message, UINT code, UINT id) const;

 protected:
  static const MessageMap* GetThisMessageMap();
  virtual const MessageMap* GetMessageMap() const;
};

#define DECLARE_MESSAGE_MAP()                   \
 protected:                                     \
  static const MessageMap* GetThisMessageMap(); \
  const MessageMap* GetMessageMap() const override;

#define BEGIN_MESSAGE_MAP(theClass, baseClass)                                      \
  const MessageMap* theClass::GetMessageMap() const { return GetThisMessageMap(); } \
  const MessageMap* theClass::GetThisMessageMap() {                                 \
    using ThisClass [[maybe_unused]] = theClass; /* unused by an empty table */     \
    using TheBaseClass = baseClass;                                                 \
    static const MessageEntry entries[] = {
#define END_MESSAGE_MAP()                                                    \
  { 0, 0, 0, nullptr }                                                       \
  }                                                                          \
  ;                                                                          \
  static const MessageMap map = {&TheBaseClass::GetThisMessageMap, entries}; \
  return &map;                                                               \
  }

// A button click: WM_COMMAND with BN_CLICKED from control id.
#define ON_BN_CLICKED(id, memberFxn)                    \
  {WM_COMMAND, BN_CLICKED, static_cast<UINT>(id),       \
   [](CCmdTarget* pTarget, WPARAM, LPARAM) -> LRESULT { \
     static_cast<ThisClass*>(pTarget)->memberFxn();     \
     return 0;                                          \
   }},
// A button click that calls a member with a fixed argument (several buttons, one handler).
#define ON_BN_CLICKED_ARG(id, memberFxn, arg)           \
  {WM_COMMAND, BN_CLICKED, static_cast<UINT>(id),       \
   [](CCmdTarget* pTarget, WPARAM, LPARAM) -> LRESULT { \
     static_cast<ThisClass*>(pTarget)->memberFxn(arg);  \
     return 0;                                          \
   }},
// A menu or accelerator command (code 0) from id.
#define ON_COMMAND(id, memberFxn)                                                             \
  {WM_COMMAND, 0, static_cast<UINT>(id), [](CCmdTarget* pTarget, WPARAM, LPARAM) -> LRESULT { \
     static_cast<ThisClass*>(pTarget)->memberFxn();                                           \
     return 0;                                                                                \
   }},
// Any message number; the member takes (WPARAM, LPARAM) and returns LRESULT.
#define ON_MESSAGE(message, memberFxn)                                   \
  {static_cast<UINT>(message), 0, 0,                                     \
   [](CCmdTarget* pTarget, WPARAM wParam, LPARAM lParam) -> LRESULT {    \
     return static_cast<ThisClass*>(pTarget)->memberFxn(wParam, lParam); \
   }},
#define ON_WM_PAINT()                                                   \
  {WM_PAINT, 0, 0, [](CCmdTarget* pTarget, WPARAM, LPARAM) -> LRESULT { \
     static_cast<ThisClass*>(pTarget)->OnPaint();                       \
     return 0;                                                          \
   }},
#define ON_WM_QUERYDRAGICON()                                                               \
  {WM_QUERYDRAGICON, 0, 0, [](CCmdTarget* pTarget, WPARAM, LPARAM) -> LRESULT {             \
     return reinterpret_cast<LRESULT>(static_cast<ThisClass*>(pTarget)->OnQueryDragIcon()); \
   }},

#define afx_msg

// ---------------------------------------------------------------------------------
// Windows.

class CDataExchange {};
class CWnd;

class CWinApp : public CCmdTarget {
 public:
  explicit CWinApp(LPCSTR lpszAppName = nullptr);
  ~CWinApp() override;

  virtual BOOL InitInstance();
  HICON LoadIcon(UINT nIDResource) const;
  // Names the root for platform-kept settings. Only stored: nothing is written.
  void SetRegistryKey(LPCSTR lpszRegistryKey);
  const char* GetRegistryKey() const { return m_strRegistryKey.c_str(); }
  afx_msg void OnHelp() {}

  CWnd* m_pMainWnd = nullptr;

  DECLARE_MESSAGE_MAP()

 private:
  std::string m_strRegistryKey;
};

CWinApp* AfxGetApp();
// The application's title: the executable's file name without its extension.
const char* AfxGetAppName();

#ifndef _WIN32
// No-op here: Qt needs no control registration. On Windows it is comctl32's.
void InitCommonControls();
#endif
void AfxEnableControlContainer();

struct WindowImpl;  // the window system's side of a window, private to platform/ui

class CWnd : public CCmdTarget {
 public:
  CWnd();
  ~CWnd() override;
  CWnd(const CWnd&) = delete;
  CWnd& operator=(const CWnd&) = delete;

  static CWnd* FromHandle(HWND hWnd);  // null when the window is gone
  HWND GetSafeHwnd() const { return m_hWnd; }

  CWnd* GetDlgItem(int nID) const;
  int GetDlgCtrlID() const;
  void SetWindowText(LPCSTR lpszString);
  int GetWindowText(LPSTR lpszStringBuf, int nMaxCount) const;
  std::string GetWindowText() const;
  void SetDlgItemText(int nID, LPCSTR lpszString);
  BOOL EnableWindow(BOOL bEnable = TRUE);
  BOOL IsWindowEnabled() const;
  BOOL IsWindowVisible() const;
  BOOL IsIconic() const;
  void CheckDlgButton(int nIDButton, UINT nCheck);
  UINT IsDlgButtonChecked(int nIDButton) const;
  HICON SetIcon(HICON hIcon, BOOL bBigIcon);
  HICON GetIcon(BOOL bBigIcon) const;
  void GetClientRect(LPRECT lpRect) const;
  void Invalidate(BOOL bErase = TRUE);
  LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
  virtual BOOL DestroyWindow();

  // Dispatches through the message tables; unhandled messages go to DefWindowProc.
  virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);

  HWND m_hWnd = nullptr;
  WindowImpl* m_pImpl = nullptr;  // owned by the platform layer

 protected:
  virtual LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam);
  virtual void DoDataExchange(CDataExchange* pDX);
  afx_msg void OnPaint();

  DECLARE_MESSAGE_MAP()

  friend struct WindowImpl;

 private:
  // WindowProc for a message its cache does not answer: searches the tables.
  LRESULT DispatchUncached(UINT message, UINT code, UINT id, WPARAM wParam, LPARAM lParam);
};

class CButton : public CWnd {
 public:
  void SetCheck(int nCheck);
  int GetCheck() const;
};

class CEdit : public CWnd {
 public:
  // The edit control of this handle; null when the window is gone.
  static CEdit* FromHandle(HWND hWnd);
  // Inserts the text at the caret, or over the selection. "\r\n" is a line break.
  void ReplaceSel(LPCSTR lpszNewText, BOOL bCanUndo = FALSE);
  void SetSel(int nStartChar, int nEndChar);
};

// The position is kept here and reaches the widget when the window is next brought up
// to date (about 60 times a second while a handler runs), so that setting it from the
// per-byte path of the flash loops costs next to nothing. The status line's text
// (a CStatic's SetWindowText) works the same way.
class CProgressCtrl : public CWnd {
 public:
  void SetRange32(int nLower, int nUpper);
  void GetRange(int& nLower, int& nUpper) const;
  int SetPos(int nPos);  // returns the previous position
  int GetPos() const;
};

class CStatic : public CWnd {};

class CDialog : public CWnd {
 public:
  explicit CDialog(UINT nIDTemplate, CWnd* pParentWnd = nullptr);
  ~CDialog() override;

  // Builds the dialog from its template, runs OnInitDialog, shows it and runs a modal
  // loop until EndDialog; then destroys the window through the virtual DestroyWindow
  // (a derived override runs) and returns the value given to EndDialog.
  virtual INT_PTR DoModal();
  // Modeless: builds the dialog, runs OnInitDialog and shows it, then returns.
  BOOL Create(UINT nIDTemplate, CWnd* pParentWnd = nullptr);
  void EndDialog(int nResult);
  virtual BOOL OnInitDialog();
  BOOL DestroyWindow() override;

 protected:
  virtual void OnOK();
  virtual void OnCancel();

  UINT m_nIDTemplate;
  CWnd* m_pParentWnd;
  INT_PTR m_nModalResult = -1;  // the value given to EndDialog

  DECLARE_MESSAGE_MAP()

  friend struct WindowImpl;
};

// Painting of a window's client area inside its WM_PAINT handler.
class CPaintDC {
 public:
  explicit CPaintDC(CWnd* pWnd);
  ~CPaintDC();
  CPaintDC(const CPaintDC&) = delete;
  CPaintDC& operator=(const CPaintDC&) = delete;
  HDC GetSafeHdc() const { return m_hDC; }
  BOOL DrawIcon(int x, int y, HICON hIcon);

  HDC m_hDC = nullptr;

 private:
  bool m_bScratch = false;  // painting outside a paint event: m_hDC is our own
#ifdef _WIN32
  HWND m_hWnd = nullptr;  // BeginPaint's window, for EndPaint
  PAINTSTRUCT m_ps{};
#endif
};

// Synchronous: the target's handler has run when it returns. 0 for a window that is gone
// (on Windows: for a window that is not one of this layer's).
LRESULT SendMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
// Whether the handle is a live window of this layer's.
BOOL IsWindow(HWND hWnd);
#ifndef _WIN32
int GetSystemMetrics(int nIndex);
#endif

// A modal box with an OK button and the icon of nType; caption AfxGetAppName().
int AfxMessageBox(LPCSTR lpszText, UINT nType = MB_OK, UINT nIDHelp = 0);

class CFileDialog {
 public:
  // lpszFilter: the pipe-separated form, "Name|*.ext|Other|*.*||".
  CFileDialog(BOOL bOpenFileDialog, LPCSTR lpszDefExt = nullptr, LPCSTR lpszFileName = nullptr,
              DWORD dwFlags = OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT, LPCSTR lpszFilter = nullptr,
              CWnd* pParentWnd = nullptr);
  virtual ~CFileDialog() = default;
  // IDOK when a file was chosen (it need not exist), IDCANCEL otherwise.
  virtual INT_PTR DoModal();
  std::string GetPathName() const { return m_strPathName; }

 private:
  BOOL m_bOpenFileDialog;
  std::string m_strDefExt;
  std::string m_strFileName;
  DWORD m_dwFlags;
  std::string m_strFilter;
  CWnd* m_pParentWnd;
  std::string m_strPathName;
};

// The process entry of the platform: creates the Qt application (on Windows: registers
// the common controls), runs
// AfxGetApp()->InitInstance() and returns the process's exit status.
int AfxWinMain(int argc, char** argv);
