// Message boxes and the common file dialog, and the responder that answers them in
// tests instead of the operator.
#include <algorithm>
#include <cstdio>
#include <utility>

#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QMessageBox>
#include <QRegularExpression>
#include <QSortFilterProxyModel>

#include "platform/ui/file_filter.h"
#include "platform/ui/responder.h"
#include "platform/ui/ui.h"
#include "platform/ui/ui_impl.h"

using namespace ui::detail;

namespace {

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

using detail::FilterEntry;
using detail::kNoExtension;
using detail::OffersFilesWithoutExtension;

namespace {

// Whether a file's name matches one of the patterns as the original platform matches
// them: "*.*" every name, "*." a name without an extension (nothing after its last dot).
bool MatchesPatterns(const std::vector<std::string>& patterns, const QString& name) {
  for (const std::string& pattern : patterns) {
    if (pattern == "*.*") return true;
    if (pattern == kNoExtension) {
      const qsizetype dot = name.lastIndexOf('.');
      if (dot < 0 || dot == name.size() - 1) return true;
      continue;
    }
    if (QRegularExpression::fromWildcard(FromSystem(pattern), Qt::CaseSensitive)
            .match(name)
            .hasMatch())
      return true;
  }
  return false;
}

// Qt has no pattern for a file without an extension. An entry with "*." is given to Qt
// as "*" (every file), and this model, between Qt's file list and its views, keeps of
// those files only the ones the entry's own patterns match. Folders always stay, so
// that the operator can move through them.
class PlatformPatternModel : public QSortFilterProxyModel {
 public:
  PlatformPatternModel(QFileDialog* pDialog, std::vector<FilterEntry> entries,
                       const QStringList& qtFilters)
      : QSortFilterProxyModel(pDialog),
        m_pDialog(pDialog),
        m_entries(std::move(entries)),
        m_qtFilters(qtFilters) {}
  // No refiltering of our own when the operator picks another entry: the dialog gives
  // the file list its new patterns, which sorts it again, and that refilters this model.

 protected:
  bool filterAcceptsRow(int nRow, const QModelIndex& parent) const override {
    const FilterEntry* pEntry = Selected();
    if (pEntry == nullptr || !OffersFilesWithoutExtension(*pEntry)) return true;
    const auto* pFiles = qobject_cast<const QFileSystemModel*>(sourceModel());
    if (pFiles == nullptr) return true;
    const QModelIndex index = pFiles->index(nRow, 0, parent);
    return pFiles->isDir(index) || MatchesPatterns(pEntry->patterns, pFiles->fileName(index));
  }

 private:
  // The dialog names the selected entry by its whole filter, or with the details hidden
  // by the name alone (as Qt 6.4 does).
  const FilterEntry* Selected() const {
    const QString selected = m_pDialog->selectedNameFilter();
    for (qsizetype i = 0; i < m_qtFilters.size(); ++i) {
      if (m_qtFilters[i] == selected || FromSystem(m_entries[i].name) == selected)
        return &m_entries[i];
    }
    return nullptr;
  }

  QFileDialog* m_pDialog;
  std::vector<FilterEntry> m_entries;  // in the order of m_qtFilters
  QStringList m_qtFilters;
};

}  // namespace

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
  if (ui::Responder* pResponder = ui::CurrentResponder()) return pResponder->OnMessageBox(call);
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
  if (ui::Responder* pResponder = ui::CurrentResponder()) {
    const std::optional<std::string> answer = pResponder->OnFileDialog(call);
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
    std::vector<ui::detail::FilterEntry> entries = ui::detail::ParseFilter(m_strFilter);
    if (std::any_of(entries.begin(), entries.end(), ui::detail::OffersFilesWithoutExtension))
      dialog.setProxyModel(new ui::PlatformPatternModel(&dialog, std::move(entries), filters));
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
