// Message boxes and the common file dialog, and the responder that answers them in
// tests instead of the operator.
#include <cstdio>
#include <utility>

#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>

#include "platform/ui/responder.h"
#include "platform/ui/ui.h"
#include "platform/ui/ui_impl.h"

using namespace ui::detail;

namespace {

ui::Responder* g_pResponder = nullptr;

constexpr UINT kIconMask = 0x000000F0;
constexpr UINT kIconQuestion = 0x00000020;
constexpr UINT kIconWarning = 0x00000030;

QMessageBox::Icon IconOf(UINT nType) {
  switch (nType & kIconMask) {
    case MB_ICONERROR:
      return QMessageBox::Critical;
    case kIconQuestion:
      return QMessageBox::Question;
    case kIconWarning:
      return QMessageBox::Warning;
    case MB_ICONINFORMATION:
      return QMessageBox::Information;
    default:
      return QMessageBox::NoIcon;
  }
}

}  // namespace

namespace ui {

Responder* SetResponder(Responder* pResponder) {
  Responder* pPrevious = g_pResponder;
  g_pResponder = pResponder;
  return pPrevious;
}

std::vector<std::string> ConvertFilter(const std::string& filter) {
  // Pairs of name and patterns, each closed by '|'; the list ends at an empty name
  // (the "||" at its end). Patterns are separated by ';' there and by blanks in Qt.
  // Qt reads the patterns from the parentheses at the end of the entry; the dialog
  // shows only the name before them (HideNameFilterDetails), the tool's own text.
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= filter.size()) {
    const std::size_t bar = filter.find('|', start);
    const std::size_t end = bar == std::string::npos ? filter.size() : bar;
    parts.push_back(filter.substr(start, end - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  std::vector<std::string> result;
  for (std::size_t i = 0; i + 1 < parts.size(); i += 2) {
    const std::string& name = parts[i];
    std::string patterns = parts[i + 1];
    if (name.empty()) break;
    if (patterns.empty()) continue;
    std::string qtPatterns;
    std::size_t from = 0;
    while (from <= patterns.size()) {
      std::size_t to = patterns.find(';', from);
      if (to == std::string::npos) to = patterns.size();
      std::string pattern = patterns.substr(from, to - from);
      // On the original platform "*.*" matches every file, one without a dot in its
      // name too; for Qt that is "*".
      if (pattern == "*.*") pattern = "*";
      if (!pattern.empty()) qtPatterns.append(qtPatterns.empty() ? "" : " ").append(pattern);
      from = to + 1;
    }
    std::string entry = name;
    entry.append(" (").append(qtPatterns).append(")");
    result.push_back(std::move(entry));
  }
  return result;
}

}  // namespace ui

QWidget* ui::detail::ModalOwner(CWnd* pParent) {
  CWnd* pOwner = pParent;
  if (pOwner == nullptr || pOwner->m_pImpl == nullptr) {
    pOwner = AfxGetApp() != nullptr ? AfxGetApp()->m_pMainWnd : nullptr;
  }
  if (pOwner == nullptr || pOwner->m_pImpl == nullptr || pOwner->m_pImpl->widget == nullptr)
    return nullptr;
  QWidget* pWindow = pOwner->m_pImpl->widget->window();
  // A window not shown yet (a box from OnInitDialog) cannot own one.
  return pWindow->isVisible() ? pWindow : nullptr;
}

int AfxMessageBox(LPCSTR lpszText, UINT nType, UINT /*nIDHelp*/) {
  const ui::MessageBoxCall call{lpszText ? lpszText : "", AfxGetAppName(), nType};
  if (g_pResponder != nullptr) return g_pResponder->OnMessageBox(call);
  if (QApplication::instance() == nullptr) {
    std::fprintf(stderr, "%s: %s\n", call.caption.c_str(), call.text.c_str());
    return IDOK;
  }
  // The window shows what the handler has done so far while the box waits.
  SyncAll();
  QMessageBox box(IconOf(nType), FromSystem(call.caption), FromSystem(call.text), QMessageBox::Ok,
                  ModalOwner(nullptr));
  box.setTextFormat(Qt::PlainText);
  box.exec();
  return IDOK;  // the one button; closing the box answers the same
}

CFileDialog::CFileDialog(BOOL bOpenFileDialog, LPCSTR lpszDefExt, LPCSTR lpszFileName,
                         DWORD dwFlags, LPCSTR lpszFilter, CWnd* pParentWnd)
    : m_bOpenFileDialog(bOpenFileDialog),
      m_strDefExt(lpszDefExt ? lpszDefExt : ""),
      m_strFileName(lpszFileName ? lpszFileName : ""),
      m_dwFlags(dwFlags),
      m_strFilter(lpszFilter ? lpszFilter : ""),
      m_pParentWnd(pParentWnd) {}

INT_PTR CFileDialog::DoModal() {
  const ui::FileDialogCall call{
      m_bOpenFileDialog != FALSE,    m_strDefExt, m_strFileName, m_dwFlags, m_strFilter,
      ui::ConvertFilter(m_strFilter)};
  if (g_pResponder != nullptr) {
    const std::optional<std::string> answer = g_pResponder->OnFileDialog(call);
    if (!answer) return IDCANCEL;
    m_strPathName = *answer;
    return IDOK;
  }
  if (QApplication::instance() == nullptr) return IDCANCEL;
  SyncAll();

  // Qt's own dialog, the same on every desktop, so that it behaves as described here.
  QFileDialog dialog(ModalOwner(m_pParentWnd));
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  dialog.setAcceptMode(call.open ? QFileDialog::AcceptOpen : QFileDialog::AcceptSave);
  // Without OFN_FILEMUSTEXIST the open dialog takes the name of a file that does not exist.
  dialog.setFileMode(call.open && (m_dwFlags & OFN_FILEMUSTEXIST) ? QFileDialog::ExistingFile
                                                                  : QFileDialog::AnyFile);
  if (!(m_dwFlags & OFN_OVERWRITEPROMPT)) dialog.setOption(QFileDialog::DontConfirmOverwrite);
  // Qt would add the default extension to any name without a dot, even to a file that
  // is there under that name: the open dialog adds it only to a name that is not.
  if (!m_strDefExt.empty() && !call.open) dialog.setDefaultSuffix(FromSystem(m_strDefExt));
  QStringList filters;
  for (const std::string& filter : call.nameFilters) filters.append(FromSystem(filter));
  if (!filters.isEmpty()) {
    dialog.setOption(QFileDialog::HideNameFilterDetails);
    dialog.setNameFilters(filters);
    dialog.selectNameFilter(filters.front());
  }
  if (!m_strFileName.empty()) dialog.selectFile(FromSystem(m_strFileName));
  if (dialog.exec() != QDialog::Accepted) return IDCANCEL;
  const QStringList files = dialog.selectedFiles();
  if (files.isEmpty()) return IDCANCEL;
  QFileInfo chosen(files.front());
  if (call.open && !m_strDefExt.empty() && !chosen.exists() && !chosen.fileName().contains('.'))
    chosen.setFile(chosen.filePath() + '.' + FromSystem(m_strDefExt));
  m_strPathName = ToSystem(chosen.absoluteFilePath());
  return IDOK;
}
