// CWnd and the control classes on Win32: what the tool calls on its dialog and
// controls, on the real windows. Every call on a destroyed window (m_pImpl null) fails
// safely. The progress position and the status line's text are kept and reach their
// windows at the next update (busy_rules.h), as on every platform.
#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/ui/win32/win32_impl.h"

using namespace ui::detail;

namespace {

bool IsButtonKind(ControlKind kind) {
  return kind == ControlKind::PushButton || kind == ControlKind::RadioButton ||
         kind == ControlKind::GroupBox;
}

std::string RealWindowText(HWND hWnd) {
  const int length = ::GetWindowTextLengthA(hWnd);
  if (length <= 0) return {};
  std::vector<char> buffer(static_cast<std::size_t>(length) + 1);
  const int got = ::GetWindowTextA(hWnd, buffer.data(), length + 1);
  return std::string(buffer.data(), static_cast<std::size_t>(std::max(got, 0)));
}

}  // namespace

CWnd::CWnd() = default;

CWnd::~CWnd() {
  if (m_pImpl != nullptr) DestroyWindowImpl(this, true);
}

BEGIN_MESSAGE_MAP(CWnd, CCmdTarget)
END_MESSAGE_MAP()

BOOL CWnd::DestroyWindow() {
  if (m_pImpl == nullptr) return FALSE;
  DestroyWindowImpl(this, true);
  return TRUE;
}

CWnd* CWnd::GetDlgItem(int nID) const {
  if (m_pImpl == nullptr || !m_pImpl->isDialog) return nullptr;
  for (CWnd* pControl : m_pImpl->controls) {
    if (pControl->m_pImpl != nullptr && pControl->m_pImpl->id == nID) return pControl;
  }
  return nullptr;
}

int CWnd::GetDlgCtrlID() const { return m_pImpl != nullptr ? m_pImpl->id : 0; }

void CWnd::SetWindowTextA(LPCSTR lpszString) {
  PollPump();
  if (m_pImpl == nullptr) return;
  if (lpszString == nullptr) lpszString = "";
  WindowImpl* pImpl = m_pImpl;
  if (pImpl->isDialog || pImpl->kind != ControlKind::Static) {
    pImpl->text.assign(lpszString);
    ::SetWindowTextA(pImpl->hwnd, lpszString);
    return;
  }
  // The status line changes inside the flash loops: keep the text, and let the next
  // update of the window show it.
  if (pImpl->text == lpszString) return;
  pImpl->text.assign(lpszString);
  MarkTextDirty(pImpl);
}

std::string CWnd::GetWindowTextA() const {
  if (m_pImpl == nullptr) return {};
  // The operator can type into an edit control: its text is the window's.
  if (!m_pImpl->isDialog && m_pImpl->kind == ControlKind::Edit)
    return RealWindowText(m_pImpl->hwnd);
  return m_pImpl->text;
}

int CWnd::GetWindowTextA(LPSTR lpszStringBuf, int nMaxCount) const {
  if (lpszStringBuf == nullptr || nMaxCount <= 0) return 0;
  const std::string text = GetWindowTextA();
  const std::size_t count = std::min(text.size(), static_cast<std::size_t>(nMaxCount - 1));
  std::memcpy(lpszStringBuf, text.data(), count);
  lpszStringBuf[count] = '\0';
  return static_cast<int>(count);
}

void CWnd::SetDlgItemTextA(int nID, LPCSTR lpszString) {
  if (CWnd* pControl = GetDlgItem(nID)) pControl->SetWindowTextA(lpszString);
}

BOOL CWnd::EnableWindow(BOOL bEnable) {
  if (m_pImpl == nullptr) return FALSE;
  return ::EnableWindow(m_pImpl->hwnd, bEnable);
}

BOOL CWnd::IsWindowEnabled() const {
  return m_pImpl != nullptr && ::IsWindowEnabled(m_pImpl->hwnd) ? TRUE : FALSE;
}

BOOL CWnd::IsWindowVisible() const {
  return m_pImpl != nullptr && ::IsWindowVisible(m_pImpl->hwnd) ? TRUE : FALSE;
}

BOOL CWnd::IsIconic() const {
  return m_pImpl != nullptr && m_pImpl->isDialog && ::IsIconic(m_pImpl->hwnd) ? TRUE : FALSE;
}

void CWnd::CheckDlgButton(int nIDButton, UINT nCheck) {
  CWnd* pControl = GetDlgItem(nIDButton);
  if (pControl != nullptr && IsButtonKind(pControl->m_pImpl->kind))
    static_cast<CButton*>(pControl)->SetCheck(static_cast<int>(nCheck));
}

UINT CWnd::IsDlgButtonChecked(int nIDButton) const {
  CWnd* pControl = GetDlgItem(nIDButton);
  if (pControl == nullptr || !IsButtonKind(pControl->m_pImpl->kind)) return BST_UNCHECKED;
  return static_cast<UINT>(static_cast<CButton*>(pControl)->GetCheck());
}

HICON CWnd::SetIcon(HICON hIcon, BOOL bBigIcon) {
  if (m_pImpl == nullptr) return nullptr;
  HICON& slot = m_pImpl->icons[bBigIcon ? ICON_BIG : ICON_SMALL];
  const HICON hPrevious = slot;
  slot = hIcon;
  ::SendMessageA(m_pImpl->hwnd, WM_SETICON, bBigIcon ? ICON_BIG : ICON_SMALL,
                 reinterpret_cast<LPARAM>(hIcon));
  return hPrevious;
}

HICON CWnd::GetIcon(BOOL bBigIcon) const {
  if (m_pImpl == nullptr) return nullptr;
  return m_pImpl->icons[bBigIcon ? ICON_BIG : ICON_SMALL];
}

void CWnd::GetClientRect(LPRECT lpRect) const {
  if (lpRect == nullptr) return;
  *lpRect = RECT{0, 0, 0, 0};
  if (m_pImpl != nullptr) ::GetClientRect(m_pImpl->hwnd, lpRect);
}

void CWnd::Invalidate(BOOL bErase) {
  if (m_pImpl != nullptr) ::InvalidateRect(m_pImpl->hwnd, nullptr, bErase);
}

LRESULT CWnd::DefWindowProcA(UINT message, WPARAM wParam, LPARAM lParam) {
  if (m_pImpl == nullptr) return 0;
  switch (message) {
    case WM_CLOSE:
      // A dialog turns the close request into the cancel command; any other window
      // simply goes.
      if (m_pImpl->isDialog) return WindowProc(WM_COMMAND, MakeWParam(IDCANCEL, BN_CLICKED), 0);
      DestroyWindow();
      return 0;
    case WM_ICONERASEBKGND: {
      RECT rect{};
      ::GetClientRect(m_pImpl->hwnd, &rect);
      ::FillRect(reinterpret_cast<HDC>(wParam), &rect, ::GetSysColorBrush(COLOR_3DFACE));
      return 1;
    }
    default:
      break;
  }
  if (m_pImpl->isDialog) {
    // The dialog manager's own handling runs when the dialog procedure returns.
    m_pImpl->defaulted = true;
    return 0;
  }
  if (m_pImpl->kind == ControlKind::Progress) {
    auto* pProgress = static_cast<CProgressCtrl*>(this);
    switch (message) {
      case PBM_SETPOS:
        return pProgress->SetPos(static_cast<int>(wParam));
      case PBM_SETRANGE32: {
        int nLower = 0;
        int nUpper = 0;
        pProgress->GetRange(nLower, nUpper);
        pProgress->SetRange32(static_cast<int>(wParam), static_cast<int>(lParam));
        return static_cast<LRESULT>((nLower & 0xFFFF) | ((nUpper & 0xFFFF) << 16));
      }
      case PBM_GETPOS:
        return pProgress->GetPos();
      default:
        break;
    }
  }
  return ::SendMessageA(m_pImpl->hwnd, message, wParam, lParam);
}

void CWnd::DoDataExchange(CDataExchange* /*pDX*/) {}

// The dialog manager paints the background and the controls paint themselves.
void CWnd::OnPaint() {
  if (m_pImpl != nullptr) m_pImpl->defaulted = true;
}

// ---------------------------------------------------------------------------------
// Buttons.

void CButton::SetCheck(int nCheck) {
  if (m_pImpl == nullptr) return;
  ::SendMessageA(m_pImpl->hwnd, BM_SETCHECK, nCheck == BST_CHECKED ? BST_CHECKED : BST_UNCHECKED,
                 0);
}

int CButton::GetCheck() const {
  if (m_pImpl == nullptr) return BST_UNCHECKED;
  return ::SendMessageA(m_pImpl->hwnd, BM_GETCHECK, 0, 0) == BST_CHECKED ? BST_CHECKED
                                                                         : BST_UNCHECKED;
}

// ---------------------------------------------------------------------------------
// The edit control.

CEdit* CEdit::FromHandle(HWND hWnd) { return static_cast<CEdit*>(CWnd::FromHandle(hWnd)); }

void CEdit::ReplaceSel(LPCSTR lpszNewText, BOOL bCanUndo) {
  PollPump();
  if (m_pImpl == nullptr) return;
  ::SendMessageA(m_pImpl->hwnd, EM_REPLACESEL, bCanUndo,
                 reinterpret_cast<LPARAM>(lpszNewText ? lpszNewText : ""));
  ::SendMessageA(m_pImpl->hwnd, EM_SCROLLCARET, 0, 0);
}

void CEdit::SetSel(int nStartChar, int nEndChar) {
  if (m_pImpl == nullptr) return;
  ::SendMessageA(m_pImpl->hwnd, EM_SETSEL, static_cast<WPARAM>(nStartChar), nEndChar);
  ::SendMessageA(m_pImpl->hwnd, EM_SCROLLCARET, 0, 0);
}

// ---------------------------------------------------------------------------------
// The progress bar: the position is kept here and shown at the next window update.

void CProgressCtrl::SetRange32(int nLower, int nUpper) {
  if (m_pImpl == nullptr) return;
  m_pImpl->lower = nLower;
  m_pImpl->upper = nUpper;
  if (nLower <= nUpper) m_pImpl->pos = std::clamp(m_pImpl->pos, nLower, nUpper);
  m_pImpl->posDirty = false;  // forces the note below
  MarkPosDirty(m_pImpl);
}

void CProgressCtrl::GetRange(int& nLower, int& nUpper) const {
  nLower = m_pImpl != nullptr ? m_pImpl->lower : 0;
  nUpper = m_pImpl != nullptr ? m_pImpl->upper : 0;
}

int CProgressCtrl::SetPos(int nPos) {
  PollPump();
  WindowImpl* pImpl = m_pImpl;
  if (pImpl == nullptr) return 0;
  const int nPrevious = pImpl->pos;
  // As on the original control, a position outside the range stops at its end.
  if (pImpl->lower <= pImpl->upper) nPos = std::clamp(nPos, pImpl->lower, pImpl->upper);
  if (nPos != nPrevious) {
    pImpl->pos = nPos;
    MarkPosDirty(pImpl);
  }
  return nPrevious;
}

int CProgressCtrl::GetPos() const { return m_pImpl != nullptr ? m_pImpl->pos : 0; }

namespace ui::detail {

void ApplyProgress(WindowImpl* pImpl) {
  pImpl->posDirty = false;
  // An empty range shows an empty bar.
  const bool bEmpty = pImpl->lower >= pImpl->upper;
  ::SendMessageA(pImpl->hwnd, PBM_SETRANGE32, bEmpty ? 0 : static_cast<WPARAM>(pImpl->lower),
                 bEmpty ? 1 : pImpl->upper);
  ::SendMessageA(pImpl->hwnd, PBM_SETPOS, bEmpty ? 0 : static_cast<WPARAM>(pImpl->pos), 0);
}

}  // namespace ui::detail

// ---------------------------------------------------------------------------------
// Painting.

CPaintDC::CPaintDC(CWnd* pWnd) {
  if (pWnd == nullptr || pWnd->m_pImpl == nullptr) return;
  m_hWnd = pWnd->m_pImpl->hwnd;
  m_hDC = ::BeginPaint(m_hWnd, &m_ps);
}

CPaintDC::~CPaintDC() {
  if (m_hWnd != nullptr) ::EndPaint(m_hWnd, &m_ps);
}

BOOL CPaintDC::DrawIcon(int x, int y, HICON hIcon) {
  if (m_hDC == nullptr || hIcon == nullptr) return FALSE;
  return ::DrawIcon(m_hDC, x, y, hIcon);
}
