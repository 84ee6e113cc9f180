/*
 * Holds the fixed data behind the tests' dialog, its icon pictures, controls and template, and the
 * table that routes messages to TestDialog's handlers. RegisterTestResources hands pointers to the
 * template and icon images to the platform layer, and it must run before a TestDialog is created,
 * because the dialog names its template only by IDD_TEST. UiDialog::SetUp does this for the
 * fixture's tests. Once the dialog is open, clicks and messages pass through the table to handlers
 * that log or count them for the tests to compare.
 */
#include "ui/ui_fixture.h"

namespace uitest {

namespace {

// Radio buttons drawn as push buttons, which uncheck the others of their group by themselves.
// WS_GROUP is left out here and added only on the control that starts a group: IDC_ONE and
// IDC_OTHER among the radios.
constexpr DWORD PUSHLIKE_RADIO = BS_AUTORADIOBUTTON | BS_PUSHLIKE | BS_CENTER | BS_VCENTER;

// An XPM picture: the header gives width, height, number of colours and characters per pixel, so
// exactly 32 rows of 32 characters must follow the two colour lines. No pixel uses the transparent
// colour, and the minimised paint test relies on that: it expects red 15 pixels up and left of the
// centre and no red at 20.
const char* const s_Red32[] = {
    "32 32 2 1",
    ". c None",
    "r c #FF0000",
    "rrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrr",
    "rrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrr",
    "rrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrr",
    "rrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrr",
    "rrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrr",
    "rrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrr",
    "rrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrr",
    "rrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrr",
    "rrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrr",
    "rrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrr",
    "rrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrr",
    "rrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrr",
    "rrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrr",
    "rrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrr",
    "rrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrr",
    "rrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrr",
    "rrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrr",
    "rrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrr",
    "rrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrr",
    "rrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrr",
    "rrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrr",
    "rrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrr",
    "rrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrr",
    "rrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrr",
    "rrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrr",
    "rrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrr",
    "rrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrr",
    "rrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrr",
    "rrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrr",
    "rrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrr",
    "rrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrr",
    "rrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrr",
};

// Same layout at half the size: 16 rows after the three header strings, running left to right and
// then down.
const char* const s_Red16[] = {
    "16 16 2 1",        ". c None",         "r c #FF0000",      "rrrrrrrrrrrrrrrr",
    "rrrrrrrrrrrrrrrr", "rrrrrrrrrrrrrrrr", "rrrrrrrrrrrrrrrr", "rrrrrrrrrrrrrrrr",
    "rrrrrrrrrrrrrrrr", "rrrrrrrrrrrrrrrr", "rrrrrrrrrrrrrrrr", "rrrrrrrrrrrrrrrr",
    "rrrrrrrrrrrrrrrr", "rrrrrrrrrrrrrrrr", "rrrrrrrrrrrrrrrr", "rrrrrrrrrrrrrrrr",
    "rrrrrrrrrrrrrrrr", "rrrrrrrrrrrrrrrr", "rrrrrrrrrrrrrrrr",
};

// The number beside each picture must agree with the size in its XPM header.
const IconImage s_TestIcon[] = {{32, s_Red32}, {16, s_Red16}};

}  // namespace

// clang-format off
const DialogControl g_TestControls[] = {
  // id         kind                      style                                                   ex style          text           x    y    cx   cy
  {IDC_GROUP,   ControlKind::GroupBox,    BS_GROUPBOX | WS_DISABLED,                               0,                " < Group > ", 3,   4,   154, 26},
  {IDC_ONE,     ControlKind::RadioButton, PUSHLIKE_RADIO | WS_GROUP,                               WS_EX_STATICEDGE, "One",         8,   13,  34,  12},
  {IDC_TWO,     ControlKind::RadioButton, PUSHLIKE_RADIO,                                          WS_EX_STATICEDGE, "Two",         44,  13,  34,  12},
  {IDC_THREE,   ControlKind::RadioButton, PUSHLIKE_RADIO | WS_DISABLED,                            WS_EX_STATICEDGE, "Three",       80,  13,  34,  12},
  {IDC_LOG,     ControlKind::Edit,        ES_MULTILINE | ES_AUTOVSCROLL | ES_AUTOHSCROLL | WS_VSCROLL | WS_BORDER,
                                                                                                   WS_EX_STATICEDGE, "",            8,   32,  146, 40},
  {IDC_STATUS,  ControlKind::Static,      SS_CENTERIMAGE | WS_BORDER | WS_GROUP,                   0,                "ready",       8,   74,  146, 12},
  {IDC_BAR,     ControlKind::Progress,    WS_BORDER,                                               0,                nullptr,       8,   88,  146, 10},
  {IDC_FIRST,   ControlKind::PushButton,  BS_PUSHBUTTON | WS_TABSTOP | WS_DISABLED,                WS_EX_STATICEDGE, "First",       8,   102, 40,  12},
  {IDC_SECOND,  ControlKind::PushButton,  BS_PUSHBUTTON | WS_TABSTOP,                              WS_EX_STATICEDGE, "Second",      50,  102, 40,  12},
  {IDC_THIRD,   ControlKind::PushButton,  BS_PUSHBUTTON | WS_TABSTOP,                              WS_EX_STATICEDGE, "Third",       92,  102, 40,  12},
  {IDC_OTHER,   ControlKind::RadioButton, PUSHLIKE_RADIO | WS_GROUP,                               WS_EX_STATICEDGE, "O",           134, 102, 10,  12},
  {IDC_ANOTHER, ControlKind::RadioButton, PUSHLIKE_RADIO,                                          WS_EX_STATICEDGE, "A",           146, 102, 10,  12},
};
// clang-format on
const std::size_t g_TestControlCount = sizeof(g_TestControls) / sizeof(g_TestControls[0]);

// The header's extern declaration makes this const visible to other files; without it the name
// would be local to this one. Values are matched by position, so their order matters. The 160 by
// 120 area has to hold every control: the lowest end at 102 + 12 = 114, the rightmost at 146 + 10
// = 156.
const DialogTemplate g_TestTemplate = {
    IDD_TEST,
    DS_MODALFRAME | DS_CENTER | DS_SETFONT | WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU |
        WS_MINIMIZEBOX,
    WS_EX_APPWINDOW,
    10,
    10,
    160,
    120,
    "Test Dialog",
    "System",
    10,
    400,
    0,
    g_TestControls,
    g_TestControlCount,
};

// Runs again for each fixture test, so the same ids are registered repeatedly in one process, each
// time with the same static data.
void RegisterTestResources() {
  RegisterDialogTemplate(&g_TestTemplate);
  // The 2 is the length of s_TestIcon, kept by hand: it has to change along with that array.
  RegisterIconResource(IDI_TEST, s_TestIcon, 2);
}

// The ARG entries let three buttons share one handler by passing the id along: a click on 401
// calls OnButton(401), which logs "click 401" and then runs the onButton hook if set. IDC_THREE
// and IDC_ANOTHER have no entry, so clicking them logs nothing. What is not found here is looked
// up in CDialog's table, which is how IDOK and IDCANCEL reach OnOK and OnCancel.
BEGIN_MESSAGE_MAP(TestDialog, CDialog)
  ON_BN_CLICKED(IDC_ONE, OnOne)
  ON_BN_CLICKED(IDC_TWO, OnTwo)
  ON_BN_CLICKED(IDC_OTHER, OnOther)
  ON_BN_CLICKED_ARG(IDC_FIRST, OnButton, IDC_FIRST)
  ON_BN_CLICKED_ARG(IDC_SECOND, OnButton, IDC_SECOND)
  ON_BN_CLICKED_ARG(IDC_THIRD, OnButton, IDC_THIRD)
  ON_MESSAGE(WM_TEST_NOTIFY, OnNotify)
  ON_WM_PAINT()
  ON_WM_QUERYDRAGICON()
END_MESSAGE_MAP()

}  // namespace uitest
