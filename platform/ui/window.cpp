// CWnd and the control classes: what the tool calls on its dialog and controls.
// Every call on a destroyed window (m_pImpl null) fails safely.
#include <algorithm>
#include <cstring>

#include <QAbstractButton>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QTextBlock>
#include <QTextCursor>

#include "platform/ui/ui.h"
#include "platform/ui/ui_impl.h"

namespace ui::detail {

QString FromSystem(const char* text) { return QString::fromUtf8(text ? text : ""); }
QString FromSystem(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}
std::string ToSystem(const QString& text) { return text.toUtf8().toStdString(); }

// The original edit control keeps "\r\n" line ends; a lone "\r" or "\n" also breaks
// the line here, since the widget knows only one kind of line end.
QString EditTextFromSystem(const char* text) {
  QString result = FromSystem(text);
  result.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  result.replace(QLatin1Char('\r'), QLatin1Char('\n'));
  return result;
}

std::string EditTextToSystem(const QString& text) {
  QString result = text;
  result.replace(QChar::LineSeparator, QLatin1Char('\n'));
  result.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
  result.replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
  return ToSystem(result);
}

}  // namespace ui::detail

using namespace ui::detail;

namespace {

bool IsButtonKind(ControlKind kind) {
  return kind == ControlKind::PushButton || kind == ControlKind::RadioButton ||
         kind == ControlKind::GroupBox;
}

QString EditText(const WindowImpl* pImpl) {
  if (auto* pEdit = qobject_cast<QPlainTextEdit*>(pImpl->widget)) return pEdit->toPlainText();
  if (auto* pLine = qobject_cast<QLineEdit*>(pImpl->widget)) return pLine->text();
  return {};
}

// Positions in the original edit control count "\r\n" as two characters; the widget
// counts one. Returns the widget position of the original position nPos (-1: the end).
int WidgetPosition(const QString& text, int nPos) {
  if (nPos < 0) return static_cast<int>(text.size());
  int nOriginal = 0;
  for (qsizetype i = 0; i < text.size(); ++i) {
    const int width = text[i] == QLatin1Char('\n') ? 2 : 1;
    if (nOriginal + width > nPos) return static_cast<int>(i);
    nOriginal += width;
  }
  return static_cast<int>(text.size());
}

// A painter for a paint request that does not come from the window system: it draws
// into a scratch image, and the window repaints itself properly afterwards.
struct ScratchContext : DeviceContext {
  QImage image{1, 1, QImage::Format_ARGB32};
  QPainter scratch{&image};
  ScratchContext() { painter = &scratch; }
};

}  // namespace

CWnd::CWnd() = default;

CWnd::~CWnd() {
  if (m_pImpl != nullptr) DestroyWindowImpl(this);
}

BEGIN_MESSAGE_MAP(CWnd, CCmdTarget)
END_MESSAGE_MAP()

BOOL CWnd::DestroyWindow() {
  if (m_pImpl == nullptr) return FALSE;
  DestroyWindowImpl(this);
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

void CWnd::SetWindowText(LPCSTR lpszString) {
  PollPump();
  if (m_pImpl == nullptr) return;
  if (lpszString == nullptr) lpszString = "";
  WindowImpl* pImpl = m_pImpl;
  if (pImpl->isDialog || pImpl->kind != ControlKind::Static) {
    pImpl->text.assign(lpszString);
    ApplyText(pImpl);
    return;
  }
  // The status line changes inside the flash loops: keep the text, and let the next
  // update of the window show it.
  if (pImpl->text == lpszString) return;
  pImpl->text.assign(lpszString);
  MarkTextDirty(pImpl);
}

std::string CWnd::GetWindowText() const {
  if (m_pImpl == nullptr) return {};
  if (!m_pImpl->isDialog && m_pImpl->kind == ControlKind::Edit) {
    return EditTextToSystem(EditText(m_pImpl));
  }
  return m_pImpl->text;
}

int CWnd::GetWindowText(LPSTR lpszStringBuf, int nMaxCount) const {
  if (lpszStringBuf == nullptr || nMaxCount <= 0) return 0;
  const std::string text = GetWindowText();
  const std::size_t count = std::min(text.size(), static_cast<std::size_t>(nMaxCount - 1));
  std::memcpy(lpszStringBuf, text.data(), count);
  lpszStringBuf[count] = '\0';
  return static_cast<int>(count);
}

void CWnd::SetDlgItemText(int nID, LPCSTR lpszString) {
  if (CWnd* pControl = GetDlgItem(nID)) pControl->SetWindowText(lpszString);
}

BOOL CWnd::EnableWindow(BOOL bEnable) {
  if (m_pImpl == nullptr || m_pImpl->outer == nullptr) return FALSE;
  const BOOL bWasDisabled = IsWindowEnabled() ? FALSE : TRUE;
  m_pImpl->outer->setEnabled(bEnable != FALSE);
  return bWasDisabled;
}

BOOL CWnd::IsWindowEnabled() const {
  if (m_pImpl == nullptr || m_pImpl->outer == nullptr) return FALSE;
  // The window's own state: a disabled dialog leaves its controls' states as they are.
  return m_pImpl->outer->testAttribute(Qt::WA_ForceDisabled) ? FALSE : TRUE;
}

BOOL CWnd::IsWindowVisible() const {
  if (m_pImpl == nullptr || m_pImpl->widget == nullptr) return FALSE;
  return m_pImpl->widget->isVisible() ? TRUE : FALSE;
}

BOOL CWnd::IsIconic() const {
  if (m_pImpl == nullptr || !m_pImpl->isDialog || m_pImpl->widget == nullptr) return FALSE;
  return m_pImpl->widget->isMinimized() ? TRUE : FALSE;
}

void CWnd::CheckDlgButton(int nIDButton, UINT nCheck) {
  CWnd* pControl = GetDlgItem(nIDButton);
  if (pControl != nullptr && IsButtonKind(pControl->m_pImpl->kind)) {
    static_cast<CButton*>(pControl)->SetCheck(static_cast<int>(nCheck));
  }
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
  // Qt keeps one icon of several sizes per window: the big one, or the small one
  // while there is no big one.
  const HICON hShown =
      m_pImpl->icons[ICON_BIG] ? m_pImpl->icons[ICON_BIG] : m_pImpl->icons[ICON_SMALL];
  if (m_pImpl->widget != nullptr) m_pImpl->widget->setWindowIcon(hShown ? hShown->icon : QIcon());
  return hPrevious;
}

HICON CWnd::GetIcon(BOOL bBigIcon) const {
  if (m_pImpl == nullptr) return nullptr;
  return m_pImpl->icons[bBigIcon ? ICON_BIG : ICON_SMALL];
}

void CWnd::GetClientRect(LPRECT lpRect) const {
  if (lpRect == nullptr) return;
  *lpRect = RECT{0, 0, 0, 0};
  if (m_pImpl == nullptr || m_pImpl->widget == nullptr) return;
  lpRect->right = m_pImpl->widget->width();
  lpRect->bottom = m_pImpl->widget->height();
}

void CWnd::Invalidate(BOOL /*bErase*/) {
  if (m_pImpl != nullptr && m_pImpl->widget != nullptr) m_pImpl->widget->update();
}

LRESULT CWnd::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  if (m_pImpl == nullptr) return 0;
  switch (message) {
    case WM_CLOSE:
      // A dialog turns the close request into the cancel command; any other window
      // simply goes.
      if (m_pImpl->isDialog) return WindowProc(WM_COMMAND, MakeWParam(IDCANCEL, BN_CLICKED), 0);
      DestroyWindow();
      return 0;
    case WM_ICONERASEBKGND: {
      auto* pDC = reinterpret_cast<DeviceContext*>(wParam);
      if (pDC != nullptr && pDC->painter != nullptr && m_pImpl->widget != nullptr) {
        pDC->painter->fillRect(m_pImpl->widget->rect(), m_pImpl->widget->palette().window());
      }
      return 1;
    }
    default:
      break;
  }
  if (!m_pImpl->isDialog && m_pImpl->kind == ControlKind::Progress) {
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
  return 0;
}

void CWnd::DoDataExchange(CDataExchange* /*pDX*/) {}

// Qt paints the background and the controls itself.
void CWnd::OnPaint() {}

// ---------------------------------------------------------------------------------
// Buttons.

void CButton::SetCheck(int nCheck) {
  if (m_pImpl == nullptr) return;
  if (auto* pButton = qobject_cast<QAbstractButton*>(m_pImpl->widget)) {
    if (pButton->isCheckable()) pButton->setChecked(nCheck == BST_CHECKED);
  }
}

int CButton::GetCheck() const {
  if (m_pImpl == nullptr) return BST_UNCHECKED;
  auto* pButton = qobject_cast<QAbstractButton*>(m_pImpl->widget);
  return pButton != nullptr && pButton->isChecked() ? BST_CHECKED : BST_UNCHECKED;
}

// ---------------------------------------------------------------------------------
// The edit control.

// The caller holds the handle of an edit control: the cast is the caller's promise, made
// here inside the platform so that code outside it needs no run-time type of its own.
CEdit* CEdit::FromHandle(HWND hWnd) { return static_cast<CEdit*>(CWnd::FromHandle(hWnd)); }

void CEdit::ReplaceSel(LPCSTR lpszNewText, BOOL /*bCanUndo*/) {
  PollPump();
  if (m_pImpl == nullptr) return;
  const QString text = EditTextFromSystem(lpszNewText);
  if (auto* pEdit = qobject_cast<QPlainTextEdit*>(m_pImpl->widget)) {
    QTextCursor cursor = pEdit->textCursor();
    cursor.insertText(text);
    pEdit->setTextCursor(cursor);
    pEdit->ensureCursorVisible();
  } else if (auto* pLine = qobject_cast<QLineEdit*>(m_pImpl->widget)) {
    pLine->insert(text);
  }
}

void CEdit::SetSel(int nStartChar, int nEndChar) {
  if (m_pImpl == nullptr) return;
  const QString text = EditText(m_pImpl);
  // A start of -1 removes the selection and leaves the caret where it is.
  if (auto* pEdit = qobject_cast<QPlainTextEdit*>(m_pImpl->widget)) {
    QTextCursor cursor = pEdit->textCursor();
    if (nStartChar < 0) {
      cursor.clearSelection();
    } else {
      cursor.setPosition(WidgetPosition(text, nStartChar));
      cursor.setPosition(WidgetPosition(text, nEndChar), QTextCursor::KeepAnchor);
    }
    pEdit->setTextCursor(cursor);
    pEdit->ensureCursorVisible();
  } else if (auto* pLine = qobject_cast<QLineEdit*>(m_pImpl->widget)) {
    if (nStartChar < 0) {
      pLine->deselect();
    } else {
      const int start = WidgetPosition(text, nStartChar);
      pLine->setSelection(start, WidgetPosition(text, nEndChar) - start);
    }
  }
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

// ---------------------------------------------------------------------------------
// Painting.

CPaintDC::CPaintDC(CWnd* pWnd) {
  if (pWnd == nullptr || pWnd->m_pImpl == nullptr) return;
  if (pWnd->m_pImpl->paintContext != nullptr) {
    m_hDC = pWnd->m_pImpl->paintContext;
    return;
  }
  m_hDC = new ScratchContext;
  m_bScratch = true;
  if (pWnd->m_pImpl->widget != nullptr) pWnd->m_pImpl->widget->update();
}

CPaintDC::~CPaintDC() {
  if (m_bScratch) delete static_cast<ScratchContext*>(m_hDC);
}

BOOL CPaintDC::DrawIcon(int x, int y, HICON hIcon) {
  if (m_hDC == nullptr || m_hDC->painter == nullptr || hIcon == nullptr) return FALSE;
  const int cx = GetSystemMetrics(SM_CXICON);
  const int cy = GetSystemMetrics(SM_CYICON);
  m_hDC->painter->drawPixmap(x, y, hIcon->icon.pixmap(cx, cy));
  return TRUE;
}
