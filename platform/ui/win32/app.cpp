// The application object, the process entry and the resources on Win32: dialog
// templates are registered as on every platform; icons are the executable's own icon
// resources (made from the same pixels as the other platform's XPM pictures).
#include <cstdio>
#include <map>
#include <string>

#include "platform/ui/win32/win32_impl.h"

namespace {

CWinApp* g_pApp = nullptr;

std::map<UINT, const DialogTemplate*>& Templates() {
  static auto* templates = new std::map<UINT, const DialogTemplate*>;
  return *templates;
}

std::string ReadAppName() {
  char szPath[MAX_PATH * 4];
  const DWORD n = ::GetModuleFileNameA(nullptr, szPath, sizeof(szPath));
  if (n == 0 || n >= sizeof(szPath)) return "";
  std::string name(szPath, n);
  const std::size_t slash = name.find_last_of("\\/");
  if (slash != std::string::npos) name.erase(0, slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot != 0) name.resize(dot);
  return name;
}

}  // namespace

namespace ui::detail {

HINSTANCE Instance() { return ::GetModuleHandleA(nullptr); }

const DialogTemplate* FindDialogTemplate(UINT id) {
  const auto it = Templates().find(id);
  return it == Templates().end() ? nullptr : it->second;
}

}  // namespace ui::detail

void RegisterDialogTemplate(const DialogTemplate* pTemplate) {
  if (pTemplate != nullptr) Templates()[pTemplate->id] = pTemplate;
}

// The pictures are in the executable's resources already.
void RegisterIconResource(UINT /*id*/, const IconImage* /*images*/, std::size_t /*count*/) {}

CWinApp::CWinApp(LPCSTR /*lpszAppName*/) { g_pApp = this; }

CWinApp::~CWinApp() {
  if (g_pApp == this) g_pApp = nullptr;
}

BOOL CWinApp::InitInstance() { return TRUE; }

HICON CWinApp::LoadIconA(UINT nIDResource) const {
  // Shared, as the platform's icon resources are: never destroyed.
  return static_cast<HICON>(::LoadImageA(ui::detail::Instance(), MAKEINTRESOURCEA(nIDResource),
                                         IMAGE_ICON, 0, 0, LR_DEFAULTSIZE | LR_SHARED));
}

void CWinApp::SetRegistryKey(LPCSTR lpszRegistryKey) {
  m_strRegistryKey = lpszRegistryKey ? lpszRegistryKey : "";
}

BEGIN_MESSAGE_MAP(CWinApp, CCmdTarget)
END_MESSAGE_MAP()

CWinApp* AfxGetApp() { return g_pApp; }

const char* AfxGetAppName() {
  static const std::string* name = new std::string(ReadAppName());
  return name->c_str();
}

void AfxEnableControlContainer() {}

int AfxWinMain(int /*argc*/, char** /*argv*/) {
  // The progress bar is comctl32's; the manifest asks for its version 6.
  INITCOMMONCONTROLSEX controls{sizeof(controls), ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES};
  ::InitCommonControlsEx(&controls);
  CWinApp* pApp = AfxGetApp();
  if (pApp == nullptr) {
    std::fprintf(stderr, "%s: no application object\n", AfxGetAppName());
    return 1;
  }
  // InitInstance runs the main dialog modally and returns when it has closed; there is
  // no message loop of the application's own after it.
  pApp->InitInstance();
  return 0;
}
