// Dialog template 102: the main window. Positions and sizes in dialog units.
#include "app/resource.h"
#include "platform/ui/ui.h"

namespace {

// Push-like radio buttons look like push buttons, but picking one releases the others in its
// group. WS_GROUP on IDC_BOARD1 alone starts that group, so the other three have to follow it
// without the flag. All four start disabled with a placeholder caption; OnInitDialog enables one
// per board found and puts the board's name on it. They sit 36 units apart and are 34 wide,
// leaving gaps of 2: the last runs from 116 to 150, inside the group box that ends at 3 + 151 =
// 154.
constexpr DWORD BOARD_BUTTON = BS_AUTORADIOBUTTON | BS_PUSHLIKE | BS_CENTER | BS_VCENTER;
// Rows that add WS_DISABLED need an image first: OnLoadFile enables those five after a good load
// and disables them again after a failed one. Load File is the exception and starts enabled, since
// nothing else could unlock the rest.
constexpr DWORD PUSH_BUTTON = BS_PUSHBUTTON | BS_VCENTER | WS_TABSTOP;

// clang-format off
const DialogControl s_Controls[] = {
  // id            kind                      style                                         ex style          text                        x    y    cx   cy
  {IDC_STATIC,   ControlKind::GroupBox,    BS_GROUPBOX | WS_DISABLED,                      0,                " < Select HW > ",          3,   4,   151, 25},
  {IDC_BOARD1,   ControlKind::RadioButton, BOARD_BUTTON | WS_GROUP | WS_DISABLED,          WS_EX_STATICEDGE, "H / W",                    8,   13,  34,  12},
  {IDC_BOARD2,   ControlKind::RadioButton, BOARD_BUTTON | WS_DISABLED,                     WS_EX_STATICEDGE, "H / W",                    44,  13,  34,  12},
  {IDC_BOARD3,   ControlKind::RadioButton, BOARD_BUTTON | WS_DISABLED,                     WS_EX_STATICEDGE, "H / W",                    80,  13,  34,  12},
  {IDC_BOARD4,   ControlKind::RadioButton, BOARD_BUTTON | WS_DISABLED,                     WS_EX_STATICEDGE, "H / W",                    116, 13,  34,  12},
  {IDC_STATIC,   ControlKind::GroupBox,    BS_GROUPBOX | WS_DISABLED,                      0,                " < Flash Memory Info > ",  3,   28,  151, 109},
  {IDC_LOG,      ControlKind::Edit,        ES_MULTILINE | ES_AUTOVSCROLL | ES_AUTOHSCROLL | WS_VSCROLL | WS_BORDER,
                                                                                           WS_EX_STATICEDGE, "",                         8,   38,  141, 67},
  {IDC_STATIC,   ControlKind::GroupBox,    BS_GROUPBOX | WS_DISABLED,                      0,                " < Flash Operation > ",    3,   140, 151, 41},
  {IDC_LOADFILE, ControlKind::PushButton,  PUSH_BUTTON,                                    WS_EX_STATICEDGE, "<1>  Load File",           8,   150, 70,  12},
  {IDC_AUTORUN,  ControlKind::PushButton,  PUSH_BUTTON | WS_DISABLED,                      WS_EX_STATICEDGE, "<2>  Auto Run",            80,  150, 69,  12},
  {IDC_ERASE,    ControlKind::PushButton,  PUSH_BUTTON | WS_DISABLED,                      WS_EX_STATICEDGE, "<2>Erase",                 42,  165, 35,  12},
  {IDC_PROGRAM,  ControlKind::PushButton,  PUSH_BUTTON | WS_DISABLED,                      WS_EX_STATICEDGE, "<3>Program",               77,  165, 42,  12},
  {IDC_VERIFY,   ControlKind::PushButton,  PUSH_BUTTON | WS_DISABLED,                      WS_EX_STATICEDGE, "<4>Verify",                119, 165, 34,  12},
  {IDC_PROGRESS, ControlKind::Progress,    WS_BORDER,                                      0,                nullptr,                    8,   122, 141, 12},
  {IDC_STATUS,   ControlKind::Static,      SS_CENTERIMAGE | WS_BORDER | WS_GROUP,          0,                "",                         8,   108, 141, 12},
  {IDC_READ,     ControlKind::PushButton,  PUSH_BUTTON | WS_DISABLED,                      WS_EX_STATICEDGE, "<1>Read",                  8,   165, 33,  12},
};
// clang-format on

const DialogTemplate s_Dialog = {
    IDD_QVFLASHWRITER_DIALOG,
    DS_MODALFRAME | DS_CENTER | DS_SETFONT | WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU |
        WS_MINIMIZEBOX,
    WS_EX_APPWINDOW,
    100,
    100,
    157,
    183,
    "Qv FLASH WRITER 1.1",
    "System",
    10,
    400,  // normal weight
    129,  // character set
    s_Controls,
    sizeof(s_Controls) / sizeof(s_Controls[0]),
};

}  // namespace

// Has to run before DoModal or Create looks for template 102; the CFlashWriterDlg constructor sees
// to that through RegisterAppResources. The pointer handed over stays valid until the process
// ends, because the template and its control table are static. The control count comes from the
// table's size, so a new row needs no count changed.
void RegisterMainDialogTemplate() { RegisterDialogTemplate(&s_Dialog); }
