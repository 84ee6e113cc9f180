// CDialog on Win32: the dialog is built by the dialog manager from an in-memory
// DLGTEMPLATEEX made from the same template table as on every platform, so that the
// dialog units are Windows' own, from the template's font. Clicks, the dialog keys and
// the close request go through the busy rules (busy_rules.h).
#include <cstring>
#include <vector>

#include "platform/ui/win32/win32_impl.h"

using namespace ui::detail;

namespace {

// Controls of destroyed dialogs. The application may keep a pointer to one (the log
// keeps its edit control's handle), so the objects stay valid, windowless, until the
// process ends.
std::vector<CWnd*>& Retired() {
  static auto* retired = new std::vector<CWnd*>;
  return *retired;
}

// ---------------------------------------------------------------------------------
// The in-memory template.

class TemplateWriter {
 public:
  void Word(WORD value) { Bytes(&value, sizeof(value)); }
  void Dword(DWORD value) { Bytes(&value, sizeof(value)); }
  void Short(short value) { Bytes(&value, sizeof(value)); }
  void Byte(BYTE value) { m_data.push_back(value); }
  // A zero-terminated UTF-16 string, from the system's single-byte text.
  void Text(const char* text) {
    const char* source = text != nullptr ? text : "";
    const int count = ::MultiByteToWideChar(CP_ACP, 0, source, -1, nullptr, 0);
    std::vector<WCHAR> wide(count > 0 ? static_cast<std::size_t>(count) : 1, L'\0');
    if (count > 0) ::MultiByteToWideChar(CP_ACP, 0, source, -1, wide.data(), count);
    Bytes(wide.data(), wide.size() * sizeof(WCHAR));
  }
  void Align(std::size_t to) {
    while (m_data.size() % to != 0) m_data.push_back(0);
  }
  // The data, in memory aligned for the dialog manager's reads.
  std::vector<DWORD> Finish() const {
    std::vector<DWORD> aligned((m_data.size() + 3) / 4, 0);
    std::memcpy(aligned.data(), m_data.data(), m_data.size());
    return aligned;
  }

 private:
  void Bytes(const void* p, std::size_t n) {
    const auto* b = static_cast<const BYTE*>(p);
    m_data.insert(m_data.end(), b, b + n);
  }
  std::vector<BYTE> m_data;
};

// The predefined classes by their ordinals; the progress bar is comctl32's by name.
constexpr WORD kButtonClass = 0x0080;
constexpr WORD kEditClass = 0x0081;
constexpr WORD kStaticClass = 0x0082;

std::vector<DWORD> BuildTemplate(const DialogTemplate& t) {
  TemplateWriter w;
  w.Word(1);       // version
  w.Word(0xFFFF);  // an extended template
  w.Dword(0);      // help id
  w.Dword(t.exStyle);
  const bool bFont = t.fontName != nullptr;
  w.Dword(t.style | (bFont ? DS_SETFONT : 0));
  w.Word(static_cast<WORD>(t.controlCount));
  w.Short(t.x);
  w.Short(t.y);
  w.Short(t.cx);
  w.Short(t.cy);
  w.Word(0);  // no menu
  w.Word(0);  // the dialog class
  w.Text(t.caption);
  if (bFont) {
    w.Word(static_cast<WORD>(t.pointSize));
    w.Word(static_cast<WORD>(t.weight));
    w.Byte(0);  // not italic
    w.Byte(static_cast<BYTE>(t.charset));
    w.Text(t.fontName);
  }
  for (std::size_t i = 0; i < t.controlCount; ++i) {
    const DialogControl& c = t.controls[i];
    w.Align(4);
    w.Dword(0);  // help id
    w.Dword(c.exStyle);
    // Every control is shown (as in the original's resource scripts).
    w.Dword(c.style | WS_CHILD | WS_VISIBLE);
    w.Short(c.x);
    w.Short(c.y);
    w.Short(c.cx);
    w.Short(c.cy);
    w.Dword(static_cast<DWORD>(c.id));
    switch (c.kind) {
      case ControlKind::GroupBox:
      case ControlKind::RadioButton:
      case ControlKind::PushButton:
        w.Word(0xFFFF);
        w.Word(kButtonClass);
        break;
      case ControlKind::Edit:
        w.Word(0xFFFF);
        w.Word(kEditClass);
        break;
      case ControlKind::Static:
        w.Word(0xFFFF);
        w.Word(kStaticClass);
        break;
      case ControlKind::Progress:
        w.Text(PROGRESS_CLASSA);
        break;
    }
    w.Text(c.text);
    w.Word(0);  // no creation data
  }
  return w.Finish();
}

CWnd* NewControlObject(ControlKind kind) {
  switch (kind) {
    case ControlKind::GroupBox:
    case ControlKind::RadioButton:
    case ControlKind::PushButton:
      return new CButton;
    case ControlKind::Edit:
      return new CEdit;
    case ControlKind::Progress:
      return new CProgressCtrl;
    case ControlKind::Static:
      return new CStatic;
  }
  return new CWnd;
}

// A button's label in the dialog's font, made smaller until it fits: the layout was
// drawn for the original's font, and the font that stands in for it here may be wider
// for the same dialog units. Fonts made here live as long as the process (a few).
void FitButtonText(HWND hButton, const char* text) {
  if (text == nullptr || *text == '\0') return;
  const auto hFont = reinterpret_cast<HFONT>(::SendMessageA(hButton, WM_GETFONT, 0, 0));
  LOGFONTA font{};
  if (hFont == nullptr || ::GetObjectA(hFont, sizeof(font), &font) == 0) return;
  RECT rect{};
  ::GetClientRect(hButton, &rect);
  const LONG room = rect.right - rect.left - 6;  // the frame and a pixel of air each side
  HDC hDC = ::GetDC(hButton);
  if (hDC == nullptr) return;
  const auto width = [&](HFONT hTry) {
    const HGDIOBJ hOld = ::SelectObject(hDC, hTry);
    SIZE size{};
    ::GetTextExtentPoint32A(hDC, text, static_cast<int>(std::strlen(text)), &size);
    ::SelectObject(hDC, hOld);
    return size.cx;
  };
  if (width(hFont) > room) {
    const LONG height = font.lfHeight < 0 ? -font.lfHeight : font.lfHeight;
    for (LONG h = height - 1; h >= height * 2 / 3 && h > 6; --h) {
      font.lfHeight = -h;
      HFONT hSmaller = ::CreateFontIndirectA(&font);
      if (hSmaller == nullptr) break;
      if (width(hSmaller) <= room || h - 1 < height * 2 / 3 || h - 1 <= 6) {
        ::SendMessageA(hButton, WM_SETFONT, reinterpret_cast<WPARAM>(hSmaller), FALSE);
        break;
      }
      ::DeleteObject(hSmaller);
    }
  }
  ::ReleaseDC(hButton, hDC);
}

// WM_INITDIALOG: the layer's objects for the dialog and its controls, in template
// order (the dialog manager creates the child windows in that order).
void AttachDialog(HWND hDialog, CDialog* pDialog, const DialogTemplate& t) {
  auto* d = new WindowImpl;
  d->isDialog = true;
  d->wnd = pDialog;
  d->dialog = d;
  d->tmpl = &t;
  d->hwnd = hDialog;
  d->style = t.style;
  d->exStyle = t.exStyle;
  d->id = static_cast<int>(t.id);
  d->text = t.caption ? t.caption : "";
  pDialog->m_hWnd = hDialog;
  pDialog->m_pImpl = d;
  RegisterWindow(hDialog, pDialog);

  HWND hChild = ::GetWindow(hDialog, GW_CHILD);
  for (std::size_t i = 0; i < t.controlCount && hChild != nullptr; ++i) {
    const DialogControl& control = t.controls[i];
    CWnd* pWnd = NewControlObject(control.kind);
    auto* c = new WindowImpl;
    c->wnd = pWnd;
    c->dialog = d;
    c->hwnd = hChild;
    c->kind = control.kind;
    c->id = control.id;
    c->style = control.style;
    c->exStyle = control.exStyle;
    c->text = control.text ? control.text : "";
    pWnd->m_hWnd = hChild;
    pWnd->m_pImpl = c;
    RegisterWindow(hChild, pWnd);
    d->controls.push_back(pWnd);
    // The log keeps every line: the edit control's default limit would silently cut
    // it after some 30000 characters.
    if (control.kind == ControlKind::Edit) ::SendMessageA(hChild, EM_SETLIMITTEXT, 0, 0);
    if (control.kind == ControlKind::PushButton || control.kind == ControlKind::RadioButton)
      FitButtonText(hChild, control.text);
    hChild = ::GetWindow(hChild, GW_HWNDNEXT);
  }
}

// Messages the dialog's tables may handle: the answer goes back through the dialog
// manager, or, for a message without a handler, the dialog manager's own handling runs.
INT_PTR DispatchToTables(WindowImpl* d, UINT message, WPARAM wParam, LPARAM lParam) {
  const HWND hDialog = d->hwnd;
  d->defaulted = false;
  const LRESULT result = d->wnd->WindowProc(message, wParam, lParam);
  d = LookupImpl(hDialog);
  if (d == nullptr) return TRUE;
  if (d->defaulted) return FALSE;
  // A few messages answer through the procedure's own result.
  if (message == WM_QUERYDRAGICON) return static_cast<INT_PTR>(result);
  ::SetWindowLongPtrA(hDialog, DWLP_MSGRESULT, result);
  return TRUE;
}

struct Creation {
  CDialog* dialog;
  const DialogTemplate* tmpl;
};

INT_PTR CALLBACK DialogProc(HWND hDialog, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    const auto* pCreation = reinterpret_cast<const Creation*>(lParam);
    AttachDialog(hDialog, pCreation->dialog, *pCreation->tmpl);
    return pCreation->dialog->OnInitDialog();
  }
  WindowImpl* d = LookupImpl(hDialog);
  if (d == nullptr || !d->isDialog) return FALSE;
  switch (message) {
    case WM_COMMAND: {
      const auto hControl = reinterpret_cast<HWND>(lParam);
      if (hControl != nullptr && HighWord(wParam) == BN_CLICKED && LookupImpl(hControl)) {
        DispatchButtonClick(hControl);
        return TRUE;
      }
      if (hControl == nullptr) {
        // The dialog keys (Escape, Enter) and menu commands; a key that comes while a
        // handler runs is dropped.
        if (!DropsInput(d)) DispatchDialogCommand(hDialog, LowWord(wParam));
        return TRUE;
      }
      return DispatchToTables(d, message, wParam, lParam);
    }
    case WM_CLOSE:
      DispatchClose(hDialog);
      return TRUE;
    case WM_SYSCOMMAND:
      // While a handler runs the window does not move, size or open its menu (a move
      // loop would stall the flash loop); a close is kept for afterwards.
      if (d->busyDepth > 0) {
        if ((wParam & 0xFFF0) == SC_CLOSE) RequestClose(hDialog);
        return TRUE;
      }
      return FALSE;
    case kDeferredClose:
      DispatchClose(hDialog);
      return TRUE;
    case kSyncWindows:
      SyncAll();
      return TRUE;
    case WM_NCDESTROY:
      // Destroyed by the window system itself: the objects stay, windowless.
      DestroyWindowImpl(d->wnd, false);
      return FALSE;
    default:
      break;
  }
  if (d->wnd->FindMessageEntry(message, 0, 0) != nullptr)
    return DispatchToTables(d, message, wParam, lParam);
  return FALSE;
}

HWND CreateFromTemplate(CDialog* pDialog, UINT nIDTemplate, CWnd* pParent) {
  const DialogTemplate* pTemplate = FindDialogTemplate(nIDTemplate);
  if (pTemplate == nullptr) return nullptr;
  const std::vector<DWORD> data = BuildTemplate(*pTemplate);
  const HWND hParent = pParent != nullptr ? pParent->GetSafeHwnd() : nullptr;
  const Creation creation{pDialog, pTemplate};
  return ::CreateDialogIndirectParamA(Instance(), reinterpret_cast<LPCDLGTEMPLATEA>(data.data()),
                                      hParent, &DialogProc, reinterpret_cast<LPARAM>(&creation));
}

}  // namespace

namespace ui::detail {

void DestroyWindowImpl(CWnd* pWnd, bool destroyWindow) {
  WindowImpl* pImpl = pWnd->m_pImpl;
  if (pImpl == nullptr) return;
  const HWND hWnd = pImpl->hwnd;
  if (pImpl->isDialog) {
    for (CWnd* pControl : pImpl->controls) {
      if (WindowImpl* c = pControl->m_pImpl) {
        UnregisterWindow(c->hwnd);
        pControl->m_hWnd = nullptr;
        pControl->m_pImpl = nullptr;
        delete c;
      }
      Retired().push_back(pControl);
    }
    pImpl->controls.clear();
  }
  UnregisterWindow(hWnd);
  pWnd->m_hWnd = nullptr;
  pWnd->m_pImpl = nullptr;
  delete pImpl;
  // The objects are gone first: the messages of the destruction find no window of ours.
  if (destroyWindow) ::DestroyWindow(hWnd);
}

}  // namespace ui::detail

// ---------------------------------------------------------------------------------
// CDialog.

CDialog::CDialog(UINT nIDTemplate, CWnd* pParentWnd)
    : m_nIDTemplate(nIDTemplate), m_pParentWnd(pParentWnd) {}

CDialog::~CDialog() { CDialog::DestroyWindow(); }

BEGIN_MESSAGE_MAP(CDialog, CWnd)
  ON_COMMAND(IDOK, OnOK)
  ON_COMMAND(IDCANCEL, OnCancel)
END_MESSAGE_MAP()

INT_PTR CDialog::DoModal() {
  if (m_pImpl != nullptr) return -1;
  m_nModalResult = -1;
  // OnInitDialog runs inside, and the template's WS_VISIBLE shows the window after it.
  const HWND hDialog = CreateFromTemplate(this, m_nIDTemplate, m_pParentWnd);
  if (hDialog == nullptr) return -1;
  const HWND hParent = m_pParentWnd != nullptr ? m_pParentWnd->GetSafeHwnd() : nullptr;
  const bool bDisabledParent = hParent != nullptr && !::EnableWindow(hParent, FALSE);
  MSG msg;
  for (;;) {
    WindowImpl* pImpl = LookupImpl(hDialog);
    if (pImpl == nullptr || pImpl->ended) break;
    const BOOL got = ::GetMessageA(&msg, nullptr, 0, 0);
    if (got <= 0) {
      if (got == 0) ::PostQuitMessage(static_cast<int>(msg.wParam));
      break;
    }
    if (!::IsDialogMessageA(hDialog, &msg)) {
      ::TranslateMessage(&msg);
      ::DispatchMessageA(&msg);
    }
  }
  if (bDisabledParent) ::EnableWindow(hParent, TRUE);
  if (m_pImpl != nullptr) ::ShowWindow(m_hWnd, SW_HIDE);
  // Virtual: the application's override (which closes the board) runs here.
  DestroyWindow();
  return m_nModalResult;
}

BOOL CDialog::Create(UINT nIDTemplate, CWnd* pParentWnd) {
  if (m_pImpl != nullptr) return FALSE;
  m_nIDTemplate = nIDTemplate;
  m_pParentWnd = pParentWnd;
  m_nModalResult = -1;
  return CreateFromTemplate(this, nIDTemplate, pParentWnd) != nullptr ? TRUE : FALSE;
}

void CDialog::EndDialog(int nResult) {
  m_nModalResult = nResult;
  if (m_pImpl == nullptr) return;
  m_pImpl->ended = true;
  ::ShowWindow(m_hWnd, SW_HIDE);
  // Wakes the modal loop, which looks at ended between messages.
  ::PostMessageA(m_hWnd, WM_NULL, 0, 0);
}

BOOL CDialog::OnInitDialog() {
  CDataExchange dx;
  DoDataExchange(&dx);
  return TRUE;
}

BOOL CDialog::DestroyWindow() { return CWnd::DestroyWindow(); }

void CDialog::OnOK() { EndDialog(IDOK); }

void CDialog::OnCancel() { EndDialog(IDCANCEL); }
