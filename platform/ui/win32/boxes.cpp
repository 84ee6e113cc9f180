// Message boxes and the common file dialog on Win32 (user32, comdlg32), and the
// responder that answers them in tests instead of the operator.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/ui/file_filter.h"
#include "platform/ui/responder.h"
#include "platform/ui/win32/win32_impl.h"

using namespace ui::detail;

HWND ui::detail::ModalOwner(CWnd* pParent) {
  CWnd* pOwner = pParent;
  if (pOwner == nullptr || pOwner->m_pImpl == nullptr)
    pOwner = AfxGetApp() != nullptr ? AfxGetApp()->m_pMainWnd : nullptr;
  if (pOwner == nullptr || pOwner->m_pImpl == nullptr) return nullptr;
  const HWND hWnd = ::GetAncestor(pOwner->m_pImpl->hwnd, GA_ROOT);
  // A window not shown yet (a box from OnInitDialog) cannot own one.
  return ::IsWindowVisible(hWnd) ? hWnd : nullptr;
}

int AfxMessageBox(LPCSTR lpszText, UINT nType, UINT /*nIDHelp*/) {
  const ui::MessageBoxCall call{lpszText ? lpszText : "", AfxGetAppName(), nType};
  if (ui::Responder* pResponder = ui::CurrentResponder()) return pResponder->OnMessageBox(call);
  // The window shows what the handler has done so far while the box waits.
  SyncAll();
  const HWND hOwner = ModalOwner(nullptr);
  // Without an owner (the missing driver's box, before the window shows) the box is
  // the task's, and comes to the front.
  const UINT uFlags = MB_OK | (nType & MB_ICONMASK) | (hOwner == nullptr ? MB_TASKMODAL : 0);
  ::MessageBoxA(hOwner, call.text.c_str(), call.caption.c_str(), uFlags);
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
  SyncAll();

  // The pipe-separated filter in the dialog's form: the same entries, each part closed
  // by a zero, the list by another. "*." is the dialog's own pattern for the files
  // without an extension.
  std::string filter;
  for (const ui::detail::FilterEntry& entry : ui::detail::ParseFilter(m_strFilter)) {
    filter += entry.name;
    filter += '\0';
    for (std::size_t i = 0; i < entry.patterns.size(); ++i) {
      if (i != 0) filter += ';';
      filter += entry.patterns[i];
    }
    filter += '\0';
  }
  filter += '\0';

  std::vector<char> file(32768, '\0');
  m_strFileName.copy(file.data(), file.size() - 1);
  OPENFILENAMEA ofn{};
  ofn.lStructSize = sizeof(ofn);
  ofn.hwndOwner = ModalOwner(m_pParentWnd);
  ofn.lpstrFilter = filter.size() > 1 ? filter.c_str() : nullptr;
  ofn.nFilterIndex = 1;
  ofn.lpstrFile = file.data();
  ofn.nMaxFile = static_cast<DWORD>(file.size());
  // The open dialog adds the default extension below, as on every platform: only to a
  // name that is not there as it was typed. The save dialog adds it itself.
  ofn.lpstrDefExt = !call.open && !m_strDefExt.empty() ? m_strDefExt.c_str() : nullptr;
  // The process's current folder stays where it was.
  ofn.Flags = m_dwFlags | OFN_EXPLORER | OFN_NOCHANGEDIR;
  const BOOL bChosen = call.open ? ::GetOpenFileNameA(&ofn) : ::GetSaveFileNameA(&ofn);
  if (!bChosen) return IDCANCEL;
  std::string path(file.data());
  if (call.open && !m_strDefExt.empty() &&
      ::GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
    const std::size_t slash = path.find_last_of("\\/");
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.find('.') == std::string::npos) path += "." + m_strDefExt;
  }
  m_strPathName = path;
  return IDOK;
}
