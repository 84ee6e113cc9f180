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

namespace {

// "*." matches, on the original platform, the files without an extension.
constexpr char kNoExtension[] = "*.";

// One entry of a pipe-separated filter: its name and its patterns, in order.
struct FilterEntry {
  std::string name;
  std::vector<std::string> patterns;
};

std::vector<FilterEntry> ParseFilter(const std::string& filter) {
  // Pairs of name and patterns, each closed by '|'; the list ends at an empty name
  // (the "||" at its end). Patterns are separated by ';'.
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= filter.size()) {
    const std::size_t bar = filter.find('|', start);
    const std::size_t end = bar == std::string::npos ? filter.size() : bar;
    parts.push_back(filter.substr(start, end - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  std::vector<FilterEntry> entries;
  for (std::size_t i = 0; i + 1 < parts.size(); i += 2) {
    const std::string& name = parts[i];
    const std::string& patterns = parts[i + 1];
    if (name.empty()) break;
    FilterEntry entry{name, {}};
    std::size_t from = 0;
    while (from <= patterns.size()) {
      std::size_t to = patterns.find(';', from);
      if (to == std::string::npos) to = patterns.size();
      if (to > from) entry.patterns.push_back(patterns.substr(from, to - from));
      from = to + 1;
    }
    if (!entry.patterns.empty()) entries.push_back(std::move(entry));
  }
  return entries;
}

bool OffersFilesWithoutExtension(const FilterEntry& entry) {
  return std::find(entry.patterns.begin(), entry.patterns.end(), kNoExtension) !=
         entry.patterns.end();
}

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

std::vector<std::string> ConvertFilter(const std::string& filter) {
  // Patterns are separated by blanks in Qt, which reads them from the parentheses at the
  // end of the entry; the dialog shows only the name before them (HideNameFilterDetails),
  // the tool's own text.
  std::vector<std::string> result;
  for (const FilterEntry& entry : ParseFilter(filter)) {
    std::string qtPatterns;
    for (const std::string& pattern : entry.patterns) {
      // On the original platform "*.*" matches every file, one without a dot in its
      // name too; for Qt that is "*". Qt cannot say "*." at all: the dialog narrows
      // the "*" it is given for it (PlatformPatternModel).
      const bool bEveryFile = pattern == "*.*" || pattern == kNoExtension;
      if (!qtPatterns.empty()) qtPatterns += ' ';
      qtPatterns += bEveryFile ? std::string("*") : pattern;
    }
    result.push_back(entry.name + " (" + qtPatterns + ")");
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
    std::vector<ui::FilterEntry> entries = ui::ParseFilter(m_strFilter);
    if (std::any_of(entries.begin(), entries.end(), ui::OffersFilesWithoutExtension))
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
