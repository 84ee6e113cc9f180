// The application object, the process entry and the resources the application
// registers: dialog templates and icons.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <QApplication>
#include <QIcon>
#include <QPixmap>

#include "platform/ui/ui.h"
#include "platform/ui/ui_impl.h"

namespace {

CWinApp* g_pApp = nullptr;

// Resource tables live until the process ends, including a std::exit from inside a
// handler, so they are never destroyed.
struct IconResource {
  std::vector<IconImage> images;
  IconHandle* handle = nullptr;  // built on the first LoadIcon
};

std::map<UINT, const DialogTemplate*>& Templates() {
  static auto* templates = new std::map<UINT, const DialogTemplate*>;
  return *templates;
}

std::map<UINT, IconResource>& Icons() {
  static auto* icons = new std::map<UINT, IconResource>;
  return *icons;
}

std::vector<IconHandle*>& RetiredIcons() {
  static auto* icons = new std::vector<IconHandle*>;
  return *icons;
}

std::string ReadAppName() {
  char szPath[4096];
  const ssize_t n = readlink("/proc/self/exe", szPath, sizeof(szPath) - 1);
  if (n <= 0) return "";
  std::string path(szPath, static_cast<std::size_t>(n));
  // The kernel marks an executable replaced while running; the name is still its own.
  const std::string deleted = " (deleted)";
  if (path.size() > deleted.size() && path.ends_with(deleted))
    path.resize(path.size() - deleted.size());
  std::string name = path.substr(path.rfind('/') + 1);
  const std::size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot != 0) name.resize(dot);
  return name;
}

}  // namespace

// ---------------------------------------------------------------------------------
// Resources.

void RegisterDialogTemplate(const DialogTemplate* pTemplate) {
  if (pTemplate != nullptr) Templates()[pTemplate->id] = pTemplate;
}

const DialogTemplate* ui::detail::FindDialogTemplate(UINT id) {
  const auto it = Templates().find(id);
  return it == Templates().end() ? nullptr : it->second;
}

void RegisterIconResource(UINT id, const IconImage* images, std::size_t count) {
  IconResource& resource = Icons()[id];
  const bool same =
      resource.images.size() == count && std::equal(images, images + count, resource.images.begin(),
                                                    [](const IconImage& a, const IconImage& b) {
                                                      return a.size == b.size && a.xpm == b.xpm;
                                                    });
  if (same) return;
  // New pictures: handles already given out keep the old ones, and stay valid.
  if (resource.handle != nullptr) RetiredIcons().push_back(resource.handle);
  resource.images.assign(images, images + count);
  resource.handle = nullptr;
}

// ---------------------------------------------------------------------------------
// The application object.

CWinApp::CWinApp(LPCSTR /*lpszAppName*/) { g_pApp = this; }

CWinApp::~CWinApp() {
  if (g_pApp == this) g_pApp = nullptr;
}

BOOL CWinApp::InitInstance() { return TRUE; }

HICON CWinApp::LoadIcon(UINT nIDResource) const {
  const auto it = Icons().find(nIDResource);
  if (it == Icons().end() || QGuiApplication::instance() == nullptr) return nullptr;
  IconResource& resource = it->second;
  if (resource.handle == nullptr) {
    auto* handle = new IconHandle;
    for (const IconImage& image : resource.images) {
      const QPixmap pixmap(image.xpm);
      if (!pixmap.isNull()) handle->icon.addPixmap(pixmap);
    }
    resource.handle = handle;
  }
  return resource.handle;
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

void InitCommonControls() {}
void AfxEnableControlContainer() {}

int GetSystemMetrics(int nIndex) {
  switch (nIndex) {
    case SM_CXICON:
    case SM_CYICON:
      return 32;
    default:
      return 0;
  }
}

int AfxWinMain(int argc, char** argv) {
  // QApplication keeps a reference to argc for its whole life.
  static int s_argc;
  s_argc = argc;
  // Not on the stack: when the application ends the process with std::exit from
  // inside a handler (the tool does, from OnInitDialog, when its driver is missing),
  // the Qt application stays in place, reachable, while the static objects go; it is
  // deleted only on the ordinary way out, below.
  auto* pQtApp = new QApplication(s_argc, argv);
  QApplication::setApplicationName(QString::fromUtf8(AfxGetAppName()));
  // The application ends when InitInstance returns, not when a window closes.
  QApplication::setQuitOnLastWindowClosed(false);

  int status = 0;
  if (CWinApp* pApp = AfxGetApp()) {
    // InitInstance runs the main dialog modally and returns when it has closed; there
    // is no message loop of the application's own after it.
    pApp->InitInstance();
  } else {
    std::fprintf(stderr, "%s: no application object\n", AfxGetAppName());
    status = 1;
  }
  delete pQtApp;
  return status;
}
