/*
 * Reaches through a window's m_pImpl to the Qt objects behind it, so tests can inspect and click
 * them. The widget and geometry lookups answer a window without m_pImpl with null or an empty
 * value.
 */
#include "platform/ui/qt_access.h"

#include <QAbstractButton>

#include "platform/ui/test_access.h"
#include "platform/ui/ui_impl.h"

QWidget* QtWidget(CWnd* pWnd) {
  if (pWnd == nullptr || pWnd->m_pImpl == nullptr) return nullptr;
  return pWnd->m_pImpl->widget;
}

// A released handle resolves to null in FromHandle, which the other overload passes on as null.
QWidget* QtWidget(HWND hWnd) { return QtWidget(CWnd::FromHandle(hWnd)); }

QRect QtControlRect(CWnd* pWnd) {
  if (pWnd == nullptr || pWnd->m_pImpl == nullptr || pWnd->m_pImpl->outer == nullptr) return {};
  QWidget* pOuter = pWnd->m_pImpl->outer;
  if (pWnd->m_pImpl->isDialog) return QRect(QPoint(0, 0), pOuter->size());
  // mapTo adds up the offsets of nested parents: a control at (30, 20) in a parent at (10, 5)
  // gives (40, 25).
  return QRect(pOuter->mapTo(pOuter->window(), QPoint(0, 0)), pOuter->size());
}

QFont QtDialogFont(CWnd* pDialog) {
  if (pDialog == nullptr || pDialog->m_pImpl == nullptr) return {};
  return pDialog->m_pImpl->Dialog()->font;
}

QSize QtDialogBaseUnits(CWnd* pDialog) {
  if (pDialog == nullptr || pDialog->m_pImpl == nullptr) return {};
  const WindowImpl* pImpl = pDialog->m_pImpl->Dialog();
  return QSize(pImpl->baseX, pImpl->baseY);
}

QIcon QtIcon(HICON hIcon) { return hIcon != nullptr ? hIcon->icon : QIcon(); }

void QtSyncWindows() { ui::detail::SyncAll(); }

bool QtIsBusy(CWnd* pDialog) {
  return pDialog != nullptr && ui::detail::IsDialogBusy(pDialog->GetSafeHwnd());
}

namespace ui::test {

bool Click(CWnd* pControl) {
  auto* pButton = qobject_cast<QAbstractButton*>(QtWidget(pControl));
  // The cast also yields null for a null widget or a non-button. click() silently ignores a
  // disabled button, so that case is tested here to report false.
  if (pButton == nullptr || !pButton->isEnabled()) return false;
  pButton->click();
  return true;
}

void SyncWindows() { ui::detail::SyncAll(); }

bool IsBusy(CWnd* pDialog) { return QtIsBusy(pDialog); }

}  // namespace ui::test
