// The main window for real: the dialog on Qt widgets (offscreen), the emulator behind
// it, buttons clicked through Qt, boxes and file dialogs answered by a responder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QAccessible>
#include <QAccessibleInterface>
#include <QWidget>
#include <gtest/gtest.h>

#include "app/flashwriterdlg.h"
#include "app/resource.h"
#include "platform/kernel/kernel.h"
#include "platform/ui/qt_access.h"
#include "platform/ui/responder.h"
#include "platform/ui/test_access.h"
#include "sim/vorniq_sim.h"
#include "support/recording_responder.h"

namespace {

namespace fs = std::filesystem;

// The dialog under test, with its state in view and a look at every notification as
// the real handler leaves the progress bar and the status line.
class TestDlg : public CFlashWriterDlg {
 public:
  using CFlashWriterDlg::m_pBoard;
  using CFlashWriterDlg::m_szModel;

  // The base handler runs first, so the bar and status sampled here are what that notification
  // left on screen. A value is kept when it differs from the last one kept: bar readings 0, 0,
  // 100, 100, 0 become {0, 100, 0}. Sampling before the call would shift each reading one
  // notification late.
  LRESULT OnSpyNotify(WPARAM wParam, LPARAM lParam) {
    const LRESULT result = OnFlashNotify(wParam, lParam);
    const int pos = Progress()->GetPos();
    if (positions.empty() || positions.back() != pos) positions.push_back(pos);
    const std::string status = GetDlgItem(IDC_STATUS)->GetWindowText();
    if (statuses.empty() || statuses.back() != status) statuses.push_back(status);
    return result;
  }
  // The cast is unchecked and relies on IDC_PROGRESS being a progress control in the dialog's
  // layout.
  CProgressCtrl* Progress() { return static_cast<CProgressCtrl*>(GetDlgItem(IDC_PROGRESS)); }

  // Both lists grow from the dialog's creation on. A test that wants to see a single command has
  // to clear them just before the click. A change made without a notification shows up here only
  // if it is still there at the next one.
  std::vector<int> positions;
  std::vector<std::string> statuses;

  DECLARE_MESSAGE_MAP()
};

// As in MFC, this map is searched before the base class's, so WM_FLASH_NOTIFY reaches OnSpyNotify,
// which calls OnFlashNotify itself. Messages without an entry here fall through to
// CFlashWriterDlg's own map.
BEGIN_MESSAGE_MAP(TestDlg, CFlashWriterDlg)
  ON_MESSAGE(WM_FLASH_NOTIFY, OnSpyNotify)
END_MESSAGE_MAP()

// The waits the board object asks for (none is slept), each with where the bar stood
// while it lasted: a chip erase is its wait, so that is the bar the operator sees then.
struct Wait {
  DWORD ms;
  // Bar position at the moment the wait was asked for, or -1 when g_bar is not set.
  int bar;
  bool operator==(const Wait&) const = default;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Wait.
// With it a failed comparison of wait lists prints readable entries instead of raw bytes.
void PrintTo(const Wait& wait, std::ostream* os) { *os << wait.ms << " ms, bar " << wait.bar; }

// The sleep hook is a plain function pointer with no room for a fixture, so what it records and
// the bar it reads are globals. SetUp empties the list for each test.
std::vector<Wait> g_waits;
// Not owned: it points at a control of the fixture's dialog. Start sets it once the dialog exists,
// and TearDown clears it before the window is destroyed, so that a wait during destruction does
// not read a dying control.
CProgressCtrl* g_bar = nullptr;

// Waits asked for while Start is still inside Create are recorded with bar -1, because g_bar is
// set only after Create returns.
void RecordWait(DWORD ms) { g_waits.push_back({ms, g_bar != nullptr ? g_bar->GetPos() : -1}); }

// The commands that need a loaded file. Load File is left out because the tests expect it enabled
// in the states where these are not.
const int kOperationButtons[] = {IDC_READ, IDC_ERASE, IDC_PROGRAM, IDC_VERIFY, IDC_AUTORUN};

// Each byte is (i * 7 + seed) modulo 256. As 7 is odd, 256 neighbouring bytes are all different,
// so a shifted image does not compare equal. Seeds that differ modulo 256 give images that differ
// at every offset: Pattern(300) starts with 3 and Pattern(300, 4) with 4, so their first mismatch
// is at offset 0.
std::vector<BYTE> Pattern(std::size_t size, int seed = 3) {
  std::vector<BYTE> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<BYTE>(i * 7 + seed);
  return bytes;
}

// A test calls Start, then Poke if the flash needs contents, then loads a file and clicks. Start
// has to come first because vsim_configure sets the boards up erased, which would wipe an earlier
// Poke.
class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_waits.clear();
    // Set before the dialog exists, so waits during start-up are recorded rather than slept too.
    kernel::SetSleepHook(&RecordWait);
    dir_ = fs::temp_directory_path() /
           ("app_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    // A parameterised test's name holds a slash, as in OffersTheBoardsFound/mon1a, so dir_ can be
    // two levels deep and its parent has to be made as well.
    fs::create_directories(dir_);
    // The emulator's default board, should a test fall back to it, stays in here.
    ::setenv("XDG_STATE_HOME", dir_.c_str(), 1);
  }
  void TearDown() override {
    // The order matters: the bar pointer goes first, then the window, then the dialog object. The
    // emulator is reset while dir_ still exists, because the reset closes the boards and releases
    // their contents files, and the default board it may set up lives under XDG_STATE_HOME, which
    // is dir_.
    g_bar = nullptr;
    if (dlg_) dlg_->DestroyWindow();
    dlg_.reset();
    kernel::SetSleepHook(nullptr);
    vsim_record(0);
    vsim_reset();
    fs::remove_all(dir_);
  }

  // Sets up the emulator and starts the main window on it, recording the driver calls.
  void Start(const std::string& toml) {
    ASSERT_EQ(vsim_configure(toml.c_str()), 0) << vsim_last_error();
    // Recording is on before the dialog is created, so the search, open and identification made by
    // Create are in Calls. vsim_configure leaves recorded calls alone, hence the explicit clear.
    vsim_record(1);
    vsim_clear_calls();
    dlg_ = std::make_unique<TestDlg>();
    // The start-up tests pin down what this leaves behind: a single board that can be opened is
    // open and checked, while with two boards none is open until a board button is clicked.
    ASSERT_TRUE(dlg_->Create(IDD_QVFLASHWRITER_DIALOG));
    g_bar = dlg_->Progress();
  }
  // A real click through the window system; the button must be there and enabled.
  void Click(int id) { ASSERT_TRUE(ui::test::Click(dlg_->GetDlgItem(id))) << id; }
  std::string Log() { return dlg_->GetDlgItem(IDC_LOG)->GetWindowText(); }
  // The log from here on.
  void MarkLog() { logMark_ = Log().size(); }
  // Relies on the log only growing since MarkLog; substr throws if the mark lies past the end.
  // Without a MarkLog the mark is 0 and this is the whole log.
  std::string NewLog() { return Log().substr(logMark_); }
  std::string Status() { return dlg_->GetDlgItem(IDC_STATUS)->GetWindowText(); }
  bool Enabled(int id) { return dlg_->GetDlgItem(id)->IsWindowEnabled(); }
  std::string MakeFile(const std::string& name, const std::vector<BYTE>& bytes) {
    const std::string path = (dir_ / name).string();
    // The stream is a temporary, destroyed at the end of this statement, so the bytes are flushed
    // and the file closed before the path is handed out. An empty vector leaves an empty file.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  void Load(const std::string& path) {
    // The answer is queued before the click because the file dialog opens, and is answered, while
    // the click is being handled.
    responder_.QueueFile(path);
    Click(IDC_LOADFILE);
  }
  // The name is the same each time, so a second image in one test replaces the first on disk.
  void LoadImage(const std::vector<BYTE>& image) { Load(MakeFile("logic.bin", image)); }
  std::vector<BYTE> Flash(uint32_t count, uint32_t position = 0) {
    std::vector<BYTE> bytes(count);
    // EXPECT and not ASSERT: an ASSERT returns without a value, which a function with a result
    // cannot do. The peek bypasses the driver's entry points, so looking at the flash adds nothing
    // to Calls.
    EXPECT_EQ(vsim_peek(position, 0, bytes.data(), count), 0);
    return bytes;
  }
  void Poke(const std::vector<BYTE>& bytes) {
    // Like vsim_peek this is not recorded, and it ignores the chip's program rules: it can set
    // bits from 0 to 1 without an erase.
    ASSERT_EQ(vsim_poke(0, 0, bytes.data(), static_cast<uint32_t>(bytes.size())), 0);
  }
  std::string LastBox() { return responder_.LastText(); }
  UINT LastBoxType() {
    // 0 stands for no box at all. It differs from both icon values the tests look for, so a
    // missing box fails the comparison instead of reading past an empty list.
    return responder_.messageBoxes.empty() ? 0 : responder_.messageBoxes.back().type;
  }
  // Copied into a string at once, because the emulator's text is valid only until the next
  // vsim_calls, vsim_clear_calls, vsim_reset or vsim_record.
  std::string Calls() { return vsim_calls(); }
  std::vector<BYTE> Image() {
    std::vector<BYTE> bytes(dlg_->m_pBoard->GetSize());
    // With no image loaded there is nothing to copy, and memcpy must not be given an invalid
    // pointer even for zero bytes.
    if (!bytes.empty())
      std::memcpy(bytes.data(), dlg_->m_pBoard->GetBuffer(dlg_->m_pBoard->GetSize()), bytes.size());
    return bytes;
  }

  // Declared before dlg_, so it is destroyed after the dialog whose boxes it answers.
  ui::RecordingResponder responder_;
  std::unique_ptr<TestDlg> dlg_;
  fs::path dir_;
  std::size_t logMark_ = 0;
};

// Type 3 shows up as GRB1A with model QVGR0210. Its chip holds 128 KiB, the limit that the size
// tests work against.
const char* const kGrb1a = "[[board]]\ntype = 3\nchip = \"SST39SF010A\"\n";

// ---------------------------------------------------------------------------------
// Start-up and board selection.

struct StartRow {
  const char* name;
  const char* toml;
  std::string log;
  std::string model;
  // Their number is also the number of board buttons expected to be enabled.
  std::vector<std::string> labels;  // of the enabled board buttons
  // Also stands for whether the board is expected to be open after start-up.
  bool firstChecked;
};

// Rows print as their names in test listings.
void PrintTo(const StartRow& row, std::ostream* os) { *os << row.name; }

class StartUpTest : public AppTest, public ::testing::WithParamInterface<StartRow> {};

TEST_P(StartUpTest, OffersTheBoardsFound) {
  const StartRow& row = GetParam();
  Start(row.toml);
  EXPECT_EQ(Log(), row.log);
  EXPECT_STREQ(dlg_->m_szModel, row.model.c_str());
  // Counting through the buttons needs IDC_BOARD1 to IDC_BOARD4 to be consecutive ids. For
  // two_boards, with two labels, i = 0 and 1 must be enabled and carry the labels; i = 2 and 3
  // must be disabled and still read "H / W".
  for (int i = 0; i < 4; ++i) {
    const bool enabled = i < static_cast<int>(row.labels.size());
    EXPECT_EQ(Enabled(IDC_BOARD1 + i), enabled) << i;
    EXPECT_EQ(dlg_->GetDlgItem(IDC_BOARD1 + i)->GetWindowText(), enabled ? row.labels[i] : "H / W");
  }
  EXPECT_EQ(dlg_->IsDlgButtonChecked(IDC_BOARD1), row.firstChecked ? BST_CHECKED : BST_UNCHECKED);
  EXPECT_EQ(dlg_->IsDlgButtonChecked(IDC_BOARD2), BST_UNCHECKED);
  EXPECT_EQ(dlg_->m_pBoard->IsOpen(), row.firstChecked ? 1 : 0);
  // Only Load File is there to press, whatever was found.
  EXPECT_TRUE(Enabled(IDC_LOADFILE));
  for (int id : kOperationButtons) EXPECT_FALSE(Enabled(id)) << id;
}

// The ID in the log is the manufacturer byte followed by the device byte, so BF and B7 print as
// BFB7. The two type 4 rows differ in version: -1 gives the A revision, leaving it out gives B.
// The lambda turns row names into test names, so they have to be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Window, StartUpTest,
    ::testing::Values(
        StartRow{
            "no_board", "[search]\ncount = 0\n", "Qv Series BOARD NOT FOUND \r\n", "", {}, false},
        StartRow{
            "old_revision",
            "[[board]]\ntype = 4\nversion = -1\nchip = \"SST39SF040\"\n",
            "CHIP's ID : BFB7 \r\nTHIS BOARD OLD VERSION \r\n(QVGR 0220A - TV OUT2 SUPPORT) \r\n",
            "QVGR0220A",
            {"GRB2A"},
            true},
        StartRow{
            "new_revision",
            "[[board]]\ntype = 4\nchip = \"SST39SF040\"\n",
            "CHIP's ID : BFB7 \r\nTHIS BOARD NEW VERSION \r\n(QVGR 0220B - MVIEW SUPPORT) \r\n",
            "QVGR0220B",
            {"GRB2A"},
            true},
        StartRow{"mon1a",
                 "[[board]]\ntype = 0\nchip = \"Am29F040B\"\n",
                 "CHIP's ID : 01A4 \r\n",
                 "QVM7101",
                 {"MON1A"},
                 true},
        StartRow{"mon2a",
                 "[[board]]\ntype = 1\nchip = \"MX29F040\"\n",
                 "CHIP's ID : C2A4 \r\n",
                 "QVM7102",
                 {"MON2A"},
                 true},
        StartRow{"mon4a",
                 "[[board]]\ntype = 2\nchip = \"SST39SF020A\"\n",
                 "CHIP's ID : BFB6 \r\n",
                 "QVM7104",
                 {"MON4A"},
                 true},
        StartRow{"grb1a", kGrb1a, "CHIP's ID : BFB5 \r\n", "QVGR0210", {"GRB1A"}, true},
        StartRow{"grb4a",
                 "[[board]]\ntype = 5\n",
                 "CHIP's ID : BFB7 \r\n",
                 "QVGR0240K",
                 {"GRB4A"},
                 true},
        StartRow{"two_boards",
                 "[[board]]\ntype = 0\n[[board]]\ntype = 5\n",
                 "",
                 "",
                 {"MON1A", "GRB4A"},
                 false}),
    [](const ::testing::TestParamInfo<StartRow>& info) { return std::string(info.param.name); });

TEST_F(AppTest, ClickingTheCheckedBoardReopensItWithoutDoublingTheRevisionLetter) {
  Start("[[board]]\ntype = 4\nchip = \"SST39SF040\"\n");
  vsim_clear_calls();
  MarkLog();
  Click(IDC_BOARD1);
  EXPECT_EQ(NewLog(),
            "CHIP's ID : BFB7 \r\nTHIS BOARD NEW VERSION \r\n(QVGR 0220B - MVIEW SUPPORT) \r\n");
  // The model name has to be built afresh at each open. Appending the letter to what the last open
  // left would give QVGR0220BB.
  EXPECT_STREQ(dlg_->m_szModel, "QVGR0220B");
  EXPECT_EQ(dlg_->IsDlgButtonChecked(IDC_BOARD1), BST_CHECKED);
  const std::string calls = Calls();
  // rfind with position 0 can match only at the very start, so this is a starts-with check: the
  // old board is closed before the search for the new one begins. Calls after the search are left
  // open.
  EXPECT_EQ(
      calls.rfind("IO_STATUS 0 113 0 0x0 0x0 -> 0x0\nIO_STATUS2 0 3 14 0 0 0 -> 0\nBDClose 0\n"
                  "BDSearch -> 128\n",
                  0),
      0u)
      << calls;
}

TEST_F(AppTest, FailedOpenAfterAGoodOneKeepsTheModelName) {
  // In TOML, [board.faults] belongs to the latest [[board]] above it, so only the second board
  // refuses its open.
  Start(std::string(kGrb1a) + "[[board]]\ntype = 1\n[board.faults]\nrefuse_open = true\n");
  Click(IDC_BOARD1);
  EXPECT_STREQ(dlg_->m_szModel, "QVGR0210");
  MarkLog();
  Click(IDC_BOARD2);
  EXPECT_EQ(NewLog(), "BOARD INIT FAIL\r\n");
  EXPECT_STREQ(dlg_->m_szModel, "QVGR0210");
  EXPECT_EQ(dlg_->IsDlgButtonChecked(IDC_BOARD2), BST_CHECKED);
  EXPECT_EQ(dlg_->IsDlgButtonChecked(IDC_BOARD1), BST_UNCHECKED);
  EXPECT_FALSE(dlg_->m_pBoard->IsOpen());
  // The first board was closed before the second open was tried, so after the refusal neither is
  // open, although the second button stays checked.
  EXPECT_FALSE(vsim_board_is_open(0));
}

TEST_F(AppTest, ClosingTheWindowClosesTheBoard) {
  Start(kGrb1a);
  EXPECT_TRUE(vsim_board_is_open(0));
  dlg_->DestroyWindow();
  EXPECT_FALSE(vsim_board_is_open(0));
  const std::string calls = Calls();
  // Compares the tail of the recorded text, so BDClose has to be the last driver call of all, with
  // nothing sent to the board after it.
  EXPECT_EQ(calls.substr(calls.size() - std::strlen("BDClose 0\n")), "BDClose 0\n");
  // Dropping the dialog here keeps TearDown from destroying the same window a second time.
  dlg_.reset();
}

// ---------------------------------------------------------------------------------
// What a screen reader hears.

struct Spoken {
  QAccessible::Role role;
  std::string name;
  bool operator==(const Spoken&) const = default;
};
void PrintTo(const Spoken& spoken, std::ostream* os) {
  *os << "role 0x" << std::hex << spoken.role << std::dec << " \"" << spoken.name << "\"";
}

Spoken SpokenOf(QObject* object) {
  QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(object);
  // A missing interface becomes a value that matches no expected entry, so the comparison reports
  // the control by id instead of crashing on a null pointer.
  if (accessible == nullptr) return {QAccessible::NoRole, "(no interface)"};
  return {accessible->role(), accessible->text(QAccessible::Name).toStdString()};
}

TEST_F(AppTest, EveryControlHasTheNameAndRoleAScreenReaderSays) {
  Start(kGrb1a);
  std::vector<BYTE> flash = Pattern(2500);
  // Flipping all eight bits makes the byte differ whatever it was. Offset 2150 is 866h and the
  // size 2500 is 9C4h, which gives the status text expected below.
  flash[2150] ^= 0xFF;
  Poke(flash);
  LoadImage(Pattern(2500));
  Click(IDC_VERIFY);
  QtSyncWindows();

  const Spoken radio{QAccessible::RadioButton, "H / W"};
  // The log and the progress bar have no caption of their own and are expected to take the name of
  // their group, while the status line is read out as its current text.
  const std::vector<std::pair<int, Spoken>> expected = {
      {IDC_BOARD1, {QAccessible::RadioButton, "GRB1A"}},
      {IDC_BOARD2, radio},
      {IDC_BOARD3, radio},
      {IDC_BOARD4, radio},
      {IDC_LOG, {QAccessible::EditableText, "< Flash Memory Info >"}},
      {IDC_LOADFILE, {QAccessible::Button, "<1>  Load File"}},
      {IDC_AUTORUN, {QAccessible::Button, "<2>  Auto Run"}},
      {IDC_ERASE, {QAccessible::Button, "<2>Erase"}},
      {IDC_PROGRAM, {QAccessible::Button, "<3>Program"}},
      {IDC_VERIFY, {QAccessible::Button, "<4>Verify"}},
      {IDC_PROGRESS, {QAccessible::ProgressBar, "< Flash Memory Info >"}},
      {IDC_STATUS, {QAccessible::StaticText, " ERROR   OFFSET : 000866h / 0009C4h"}},
      {IDC_READ, {QAccessible::Button, "<1>Read"}},
  };
  for (const auto& [id, spoken] : expected)
    EXPECT_EQ(SpokenOf(QtWidget(dlg_->GetDlgItem(id))), spoken) << id;

  // The board buttons are one choice: the checked one says so, the others do not.
  QAccessibleInterface* board1 =
      QAccessible::queryAccessibleInterface(QtWidget(dlg_->GetDlgItem(IDC_BOARD1)));
  ASSERT_NE(board1, nullptr);
  EXPECT_TRUE(board1->state().checkable);
  EXPECT_TRUE(board1->state().checked);
  QAccessibleInterface* board2 =
      QAccessible::queryAccessibleInterface(QtWidget(dlg_->GetDlgItem(IDC_BOARD2)));
  ASSERT_NE(board2, nullptr);
  EXPECT_FALSE(board2->state().checked);
  EXPECT_TRUE(board2->state().disabled);
  // Pressed by the screen reader, it does what a click does: the board opens again.
  MarkLog();
  ASSERT_NE(board1->actionInterface(), nullptr);
  // The action goes through the accessibility interface and not through Click, so this checks that
  // it reaches the same board handler.
  board1->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  EXPECT_EQ(NewLog(), "CHIP's ID : BFB5 \r\n");
  EXPECT_TRUE(board1->state().checked);

  // The bar tells how far the verify came: its last step before the difference.
  QAccessibleInterface* bar =
      QAccessible::queryAccessibleInterface(QtWidget(dlg_->GetDlgItem(IDC_PROGRESS)));
  ASSERT_NE(bar, nullptr);
  ASSERT_NE(bar->valueInterface(), nullptr);
  // The bar moves at multiples of 100 bytes. The verify stops at 2150, so the last step it reached
  // is 2100.
  EXPECT_EQ(bar->valueInterface()->currentValue().toInt(), 2100);
  EXPECT_EQ(bar->valueInterface()->minimumValue().toInt(), 0);
  EXPECT_EQ(bar->valueInterface()->maximumValue().toInt(), 2500);

  // The log reads out what it holds.
  QAccessibleInterface* log =
      QAccessible::queryAccessibleInterface(QtWidget(dlg_->GetDlgItem(IDC_LOG)));
  ASSERT_NE(log, nullptr);
  ASSERT_NE(log->textInterface(), nullptr);
  const QString logText = log->textInterface()->text(0, log->textInterface()->characterCount());
  EXPECT_TRUE(logText.contains("Chip's Function : VERIFY FAIL ! ")) << logText.toStdString();

  // The window and its three groups.
  QAccessibleInterface* window = QAccessible::queryAccessibleInterface(QtWidget(dlg_.get()));
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->text(QAccessible::Name), "Qv FLASH WRITER 1.1");
  std::vector<Spoken> groups;
  // Looks at direct children only, in the order the window lists them. The comparison below is on
  // the whole list, so a group that is missing, extra or out of order fails it.
  for (int i = 0; i < window->childCount(); ++i) {
    if (window->child(i)->role() == QAccessible::Grouping)
      groups.push_back(
          {QAccessible::Grouping, window->child(i)->text(QAccessible::Name).toStdString()});
  }
  EXPECT_EQ(groups, (std::vector<Spoken>{{QAccessible::Grouping, " < Select HW > "},
                                         {QAccessible::Grouping, " < Flash Memory Info > "},
                                         {QAccessible::Grouping, " < Flash Operation > "}}));
}

// ---------------------------------------------------------------------------------
// Load File.

TEST_F(AppTest, CancelledLoadChangesNothing) {
  Start(kGrb1a);
  MarkLog();
  responder_.QueueCancel();
  Click(IDC_LOADFILE);
  EXPECT_EQ(responder_.fileDialogs.size(), 1u);
  EXPECT_EQ(NewLog(), "");
  for (int id : kOperationButtons) EXPECT_FALSE(Enabled(id)) << id;
  // -1 is outside what the bar should report, so a GetRange that filled in nothing would be
  // noticed.
  int lower = -1, upper = -1;
  dlg_->Progress()->GetRange(lower, upper);
  EXPECT_EQ(upper, 100);  // the control's own default range
  EXPECT_TRUE(responder_.messageBoxes.empty());
}

TEST_F(AppTest, LoadOffersTheModelAsExtensionAndEnablesTheCommands) {
  Start(kGrb1a);
  const std::string path = MakeFile("logic.QVGR0210", Pattern(3000));
  MarkLog();
  Load(path);
  ASSERT_EQ(responder_.fileDialogs.size(), 1u);
  const ui::FileDialogCall& call = responder_.fileDialogs[0];
  EXPECT_TRUE(call.open);
  EXPECT_EQ(call.defaultExtension, "QVGR0210");
  // MFC's filter format: label and pattern pairs separated by bars, with a double bar at the end.
  // The model name of the open board is the extension in the first pattern.
  EXPECT_EQ(call.filter, "QvFile (*.Qv..)|*.QVGR0210|ALL FILE(*.*)|*.*||");
  EXPECT_EQ(call.flags, OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT);
  EXPECT_EQ(NewLog(), "FILE SELECT : " + path + " \r\nFILE SELECT : 3000 BYTE \r\n");
  for (int id : kOperationButtons) EXPECT_TRUE(Enabled(id)) << id;
  int lower = -1, upper = -1;
  dlg_->Progress()->GetRange(lower, upper);
  EXPECT_EQ(lower, 0);
  // The range follows the file size, so one bar unit is one byte and positions can be read as
  // offsets.
  EXPECT_EQ(upper, 3000);
  EXPECT_EQ(Image(), Pattern(3000));
  EXPECT_TRUE(responder_.messageBoxes.empty());
}

TEST_F(AppTest, LoadBeforeAnyBoardUsesTheEmptyModelName) {
  Start("[search]\ncount = 0\n");
  Load(MakeFile("x", {1, 2}));
  ASSERT_EQ(responder_.fileDialogs.size(), 1u);
  EXPECT_EQ(responder_.fileDialogs[0].defaultExtension, "");
  // With no model name the pattern ends in a bare dot, "*.", and is passed on like that.
  EXPECT_EQ(responder_.fileDialogs[0].filter, "QvFile (*.Qv..)|*.|ALL FILE(*.*)|*.*||");
}

// The file shrinks under the reader: half of it is there, then its end.
ssize_t EndsEarly(int fd, void* buffer, size_t count) {
  // The file offset is the only state kept. At offset 0 a read asking for 64 bytes gets 32; the
  // next call sees offset 32 and reports the end of the file. The loader thus gets fewer bytes
  // than the size it was told.
  if (::lseek(fd, 0, SEEK_CUR) > 0) return 0;
  return ::read(fd, buffer, count / 2);
}

TEST_F(AppTest, FileThatCannotBeReadWholeIsRefusedAndLeavesNothingArmed) {
  Start(kGrb1a);
  const std::vector<BYTE> image = Pattern(10);

  const std::string folder = (dir_ / "folder").string();
  fs::create_directories(folder);
  const std::string huge = (dir_ / "huge").string();
  {
    const int fd = ::open(huge.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // A sparse file, so it takes almost no disk space. Its size is 4 GiB + 10, which cut to 32
    // bits is 10: a loader that narrowed the size too early would take it for a 10-byte file and
    // accept it.
    ASSERT_EQ(::ftruncate(fd, (off_t{1} << 32) + 10), 0);
    ::close(fd);
  }
  const std::string fifo = (dir_ / "fifo").string();
  // Nobody writes to this pipe, so a plain blocking open for reading would wait for ever. The test
  // finishing at all shows that the loader does not get stuck there.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string shortFile = MakeFile("short", Pattern(64, 9));
  // Its size reads 0, yet it has text to read.
  const std::string procLink = (dir_ / "cpuinfo.QVGR0210").string();
  fs::create_symlink("/proc/cpuinfo", procLink);

  struct Row {
    std::string path;
    // nullptr leaves the normal read in place.
    kernel::ReadFunction read;
  };
  const Row rows[] = {
      {(dir_ / "typed name that does not exist").string(), nullptr},
      {folder, nullptr},
      {huge, nullptr},
      {fifo, nullptr},
      {"/dev/zero", nullptr},
      {shortFile, &EndsEarly},
      {MakeFile("empty", {}), nullptr},
      {procLink, nullptr},
  };
  for (const Row& row : rows) {
    // A good file first: the failed load must not leave it armed.
    LoadImage(image);
    ASSERT_TRUE(Enabled(IDC_AUTORUN));
    responder_.messageBoxes.clear();
    MarkLog();
    // Swapped in after the good load and taken out right after the bad one, so only the load under
    // test sees the shortened read.
    kernel::SetReadFunction(row.read);
    Load(row.path);
    kernel::SetReadFunction(nullptr);
    EXPECT_EQ(NewLog(), "FILE OPEN FAIL : " + row.path + " \r\n");
    EXPECT_EQ(LastBox(), " FILE OPEN FAIL ! ") << row.path;
    EXPECT_EQ(LastBoxType(), MB_ICONERROR) << row.path;
    // The good image loaded just before must be gone as well; otherwise a later command could
    // write a file the operator did not choose.
    EXPECT_EQ(dlg_->m_pBoard->GetSize(), 0u) << row.path;
    for (int id : kOperationButtons) EXPECT_FALSE(Enabled(id)) << row.path << " " << id;
    EXPECT_TRUE(Enabled(IDC_LOADFILE));
  }
  // A file that loads arms the commands again, with that file.
  const std::vector<BYTE> next = Pattern(20, 5);
  // Different from next at every byte, so Auto Run cannot stop at its comparison and really has to
  // erase and program.
  Poke(Pattern(20, 1));
  LoadImage(next);
  for (int id : kOperationButtons) EXPECT_TRUE(Enabled(id)) << id;
  Click(IDC_AUTORUN);
  EXPECT_EQ(LastBox(), " AUTORUN SUCCESS ! ");
  EXPECT_EQ(Flash(20), next);
}

// A file larger than the open board's chip would wrap at the chip's end over its first
// bytes: it is refused at Load File, before it is read.
int g_reads = 0;
ssize_t CountingRead(int fd, void* buffer, size_t count) {
  ++g_reads;
  return ::read(fd, buffer, count);
}

TEST_F(AppTest, FileLargerThanTheChipIsRefusedBeforeItIsRead) {
  Start(kGrb1a);  // SST39SF010A: 128 KiB
  const std::string fits = MakeFile("fits.bin", Pattern(128 * 1024));
  // One byte past the limit: 131072 bytes fit the chip, 131073 do not. The pair pins the boundary
  // from both sides.
  const std::string oversize = MakeFile("oversize.bin", Pattern(128 * 1024 + 1));
  Load(fits);
  EXPECT_EQ(dlg_->m_pBoard->GetSize(), 128u * 1024);

  g_reads = 0;
  kernel::SetReadFunction(&CountingRead);
  MarkLog();
  Load(oversize);
  kernel::SetReadFunction(nullptr);
  // No read at all means that the size alone led to the refusal.
  EXPECT_EQ(g_reads, 0);
  EXPECT_EQ(NewLog(), "FILE OPEN FAIL : " + oversize + " \r\n");
  EXPECT_EQ(LastBox(), " FILE OPEN FAIL ! ");
  EXPECT_EQ(dlg_->m_pBoard->GetSize(), 0u);
  for (int id : kOperationButtons) EXPECT_FALSE(Enabled(id)) << id;
}

// An image loaded for a large chip, then a board with a smaller chip opened: the four
// commands that would wrap refuse before any driver call, and nothing is erased.
TEST_F(AppTest, ImageLargerThanANewlyOpenedChipIsNotWritten) {
  Start(
      "[search]\ncount = 2\n"
      "[[board]]\ntype = 4\nchip = \"SST39SF040\"\n"
      "[[board]]\ntype = 3\nchip = \"SST39SF010A\"\n");
  Click(IDC_BOARD1);
  // 200000 bytes (30D40h) fit the 512 KiB chip of the first board but not the 131072 (20000h) of
  // the second. Those two numbers are the status text expected below: the first offset with no
  // cell on the chip, over the image size.
  const std::vector<BYTE> image = Pattern(200000);
  LoadImage(image);
  Click(IDC_BOARD2);
  const std::vector<BYTE> before = Flash(128 * 1024, 1);

  struct Row {
    int button;
    const char* log;
    const char* box;
  };
  // Erase is not among the rows because it does not depend on the image's size. Read reports a
  // failure here and not "ready to be written", since the image could not be.
  const Row rows[] = {
      {IDC_READ, "Chip's Function : READ VERIFY Start.. \r\nChip's Function : VERIFY FAIL ! \r\n",
       " VERIFY FAIL ! "},
      {IDC_PROGRAM, "Chip's Function : PROGRAM Start.. \r\nChip's Function : PROGRAM FAIL ! \r\n",
       " PROGRAM FAIL ! "},
      {IDC_VERIFY, "Chip's Function : VERIFY Start.. \r\nChip's Function : VERIFY FAIL ! \r\n",
       " VERIFY FAIL ! "},
      {IDC_AUTORUN,
       "Chip's Function : READ VERIFY Start.. \r\nChip's Function : VERIFY FAIL ! \r\n",
       " AUTORUN FAIL ! "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.box);
    vsim_clear_calls();
    MarkLog();
    Click(row.button);
    // Empty means the check comes before the first driver call, so the chip cannot have been
    // changed halfway.
    EXPECT_EQ(Calls(), "");
    EXPECT_EQ(NewLog(), row.log);
    EXPECT_EQ(LastBox(), row.box);
    EXPECT_EQ(LastBoxType(), MB_ICONERROR);
    EXPECT_EQ(Status(), " ERROR   OFFSET : 020000h / 030D40h");
  }
  EXPECT_EQ(Flash(128 * 1024, 1), before);
}

// With no board open a command has nothing to work on: nothing goes to the driver, no
// comparison says the logic is ready to be written, and each ends with its 100 ms wait.
struct NoBoardRow {
  const char* name;
  const char* toml;
  // False when no board is configured, because vsim_peek and vsim_poke need one at the position.
  // They do work on a board that is not open.
  bool hasFlash;  // a board whose contents can be looked at afterwards
};
void PrintTo(const NoBoardRow& row, std::ostream* os) { *os << row.name; }

class NoBoardTest : public AppTest, public ::testing::WithParamInterface<NoBoardRow> {};

TEST_P(NoBoardTest, EveryCommandFailsWithoutTouchingADriverOrSkippingItsWait) {
  const NoBoardRow& row = GetParam();
  Start(row.toml);
  ASSERT_FALSE(dlg_->m_pBoard->IsOpen());
  if (row.hasFlash) Poke(Pattern(300, 4));
  LoadImage(Pattern(300));

  struct Command {
    int button;
    const char* log;
    const char* box;
  };
  const Command commands[] = {
      {IDC_READ, "Chip's Function : READ VERIFY Start.. \r\nChip's Function : VERIFY FAIL ! \r\n",
       " VERIFY FAIL ! "},
      {IDC_ERASE, "Chip's Function : ERASE FAIL ! \r\n", " ERASE FAIL ! "},
      {IDC_PROGRAM, "Chip's Function : PROGRAM Start.. \r\nChip's Function : PROGRAM FAIL ! \r\n",
       " PROGRAM FAIL ! "},
      {IDC_VERIFY, "Chip's Function : VERIFY Start.. \r\nChip's Function : VERIFY FAIL ! \r\n",
       " VERIFY FAIL ! "},
      {IDC_AUTORUN,
       "Chip's Function : READ VERIFY Start.. \r\nChip's Function : VERIFY FAIL ! \r\n",
       " AUTORUN FAIL ! "},
  };
  for (const Command& command : commands) {
    SCOPED_TRACE(command.box);
    vsim_clear_calls();
    // Cleared for each command, so the single wait expected below belongs to this click alone.
    // Auto Run has one too: it ends at its comparison and does not go on to the erase.
    g_waits.clear();
    responder_.messageBoxes.clear();
    MarkLog();
    Click(command.button);
    EXPECT_EQ(Calls(), "");
    EXPECT_EQ(NewLog(), command.log);
    ASSERT_EQ(responder_.messageBoxes.size(), 1u);
    EXPECT_EQ(LastBox(), command.box);
    EXPECT_EQ(LastBoxType(), MB_ICONERROR);
    // ASSERT, because the next line reads the first entry and must not do so on an empty list.
    ASSERT_EQ(g_waits.size(), 1u);
    EXPECT_EQ(g_waits[0].ms, 100u);
  }
  if (row.hasFlash) {
    EXPECT_EQ(Flash(300), Pattern(300, 4));
  }
}

// Three ways to have no open board: none was found, two were found and neither was picked, and the
// only one refused its open.
INSTANTIATE_TEST_SUITE_P(
    Window, NoBoardTest,
    ::testing::Values(NoBoardRow{"none_found", "[search]\ncount = 0\n", false},
                      NoBoardRow{"none_picked", "[[board]]\ntype = 3\n[[board]]\ntype = 5\n", true},
                      NoBoardRow{"open_failed",
                                 "[[board]]\ntype = 3\n[board.faults]\nrefuse_open = true\n",
                                 true}),
    [](const ::testing::TestParamInfo<NoBoardRow>& info) { return std::string(info.param.name); });

TEST_F(AppTest, FailedFirstLoadLeavesTheCommandsDisabled) {
  Start(kGrb1a);
  Load((dir_ / "missing.QVGR0210").string());
  EXPECT_EQ(LastBox(), " FILE OPEN FAIL ! ");
  for (int id : kOperationButtons) EXPECT_FALSE(Enabled(id)) << id;
  EXPECT_EQ(dlg_->m_pBoard->GetSize(), 0u);
}

// ---------------------------------------------------------------------------------
// Progress display.

TEST_F(AppTest, ProgramOf2500BytesStepsTheBarAndShowsRunningOffsets) {
  Start(kGrb1a);
  LoadImage(Pattern(2500));
  Click(IDC_PROGRAM);
  std::vector<int> expected = {0};
  // Offsets run from 0 to 2499, so the last multiple of 100 reached is 2400 and the bar does not
  // come to 2500.
  for (int pos = 100; pos <= 2400; pos += 100) expected.push_back(pos);
  EXPECT_EQ(dlg_->positions, expected);
  // The text changes at multiples of 1000 bytes: 3E8h is 1000, 7D0h is 2000, and 9C4h is the size
  // 2500. The empty entry comes from the notifications before offset 1000.
  EXPECT_EQ(dlg_->statuses, (std::vector<std::string>{"", " Running OFFSET : 0003E8h / 0009C4h",
                                                      " Running OFFSET : 0007D0h / 0009C4h"}));
  EXPECT_EQ(LastBox(), " PROGRAM SUCCESS ");
  EXPECT_EQ(Flash(2500), Pattern(2500));
}

TEST_F(AppTest, VerifyMismatchShowsTheErrorOffset) {
  Start(kGrb1a);
  std::vector<BYTE> flash = Pattern(256);
  flash[0x10] ^= 0xFF;
  Poke(flash);
  LoadImage(Pattern(256));
  Click(IDC_VERIFY);
  EXPECT_EQ(Status(), " ERROR   OFFSET : 000010h / 000100h");
  EXPECT_EQ(LastBox(), " VERIFY FAIL ! ");
}

TEST_F(AppTest, ImageOf99BytesLeavesTheBarAtZero) {
  Start(kGrb1a);
  LoadImage(Pattern(99));
  Click(IDC_PROGRAM);
  Click(IDC_VERIFY);
  // The last offset is 98, below the first step at 100. Both commands report 0 each time, and the
  // spy folds the equal readings into one entry.
  EXPECT_EQ(dlg_->positions, std::vector<int>{0});
  EXPECT_EQ(dlg_->Progress()->GetPos(), 0);
}

// A command after another starts from what the first left: a verify that stopped at a
// difference at 2150 leaves the bar at 2100 and its ERROR OFFSET text. Erase clears the
// text and leaves the bar; Read, Program and Verify put the bar back to 0 first and leave
// the text; Auto Run compares without touching either.
struct AfterRow {
  const char* name;
  int button;
  // For Erase, which sends no notification, this is the bar once the command is done.
  int firstPosition;  // the bar as the command's first notification finds it
  std::string statusThen;
};
void PrintTo(const AfterRow& row, std::ostream* os) { *os << row.name; }

class AfterAnotherTest : public AppTest, public ::testing::WithParamInterface<AfterRow> {};

const char* const kStoppedAt2150 = " ERROR   OFFSET : 000866h / 0009C4h";

TEST_P(AfterAnotherTest, StartsFromWhatTheFirstLeft) {
  const AfterRow& row = GetParam();
  Start(kGrb1a);
  std::vector<BYTE> flash = Pattern(2500);
  flash[2150] ^= 0xFF;
  Poke(flash);
  LoadImage(Pattern(2500));
  Click(IDC_VERIFY);
  ASSERT_EQ(dlg_->Progress()->GetPos(), 2100);
  ASSERT_EQ(Status(), kStoppedAt2150);

  // Cleared after the verify, so that the first entry of each list comes from the second command.
  dlg_->positions.clear();
  dlg_->statuses.clear();
  Click(row.button);
  if (row.button == IDC_ERASE) {
    // Erase sends no notifications: what it leaves is what the window shows.
    EXPECT_TRUE(dlg_->positions.empty());
    EXPECT_EQ(dlg_->Progress()->GetPos(), row.firstPosition);
    EXPECT_EQ(Status(), row.statusThen);
    // The lists are empty here, and front() on an empty vector is undefined, so the checks below
    // must not be reached.
    return;
  }
  ASSERT_FALSE(dlg_->positions.empty());
  EXPECT_EQ(dlg_->positions.front(), row.firstPosition);
  EXPECT_EQ(dlg_->statuses.front(), row.statusThen);
}

INSTANTIATE_TEST_SUITE_P(Window, AfterAnotherTest,
                         ::testing::Values(AfterRow{"erase", IDC_ERASE, 2100, ""},
                                           AfterRow{"read", IDC_READ, 0, kStoppedAt2150},
                                           AfterRow{"program", IDC_PROGRAM, 0, kStoppedAt2150},
                                           AfterRow{"verify", IDC_VERIFY, 0, kStoppedAt2150},
                                           AfterRow{"autorun", IDC_AUTORUN, 2100, kStoppedAt2150}),
                         [](const ::testing::TestParamInfo<AfterRow>& info) {
                           return std::string(info.param.name);
                         });

// Auto Run's comparison leaves the bar where it found the difference; the bar goes back
// to 0 before the erase, so that the erase and the program after it start from there.
// It is not reset again before the last verify.
TEST_F(AppTest, AutoRunPutsTheBarBackBeforeItsErase) {
  Start(kGrb1a);
  std::vector<BYTE> flash = Pattern(2500);
  flash[2150] ^= 0xFF;
  Poke(flash);
  LoadImage(Pattern(2500));
  // Drops the waits from start-up so that the list holds Auto Run's alone. The comparison stops at
  // byte 2150 with the bar at 2100, the erase waits at 0, and the program's last step is 2400. The
  // last verify ends at 2400 as well.
  g_waits.clear();
  Click(IDC_AUTORUN);
  ASSERT_EQ(LastBox(), " AUTORUN SUCCESS ! ");
  // The comparison's wait, the erase's, the program's, the last verify's.
  EXPECT_EQ(g_waits, (std::vector<Wait>{{100, 2100}, {100, 0}, {100, 2400}, {100, 2400}}));
}

// ---------------------------------------------------------------------------------
// The commands' log lines and boxes.

enum class FlashState { Equal, Different, LastByteDifferent, Erased };

struct CommandRow {
  const char* name;
  const char* toml;
  FlashState flash;
  int button;
  std::string log;
  std::string box;
  UINT icon;
  // Text left by an earlier step of the same command stays unless a later one replaces it. The
  // autorun row succeeds and still shows the offset from its comparison, because 300 bytes are too
  // few to reach the first running offset at 1000.
  std::string status;  // the status line afterwards
};

// Rows print as their names in test listings.
void PrintTo(const CommandRow& row, std::ostream* os) { *os << row.name; }

class CommandTest : public AppTest, public ::testing::WithParamInterface<CommandRow> {};

TEST_P(CommandTest, LogsAndReports) {
  const CommandRow& row = GetParam();
  Start(row.toml);
  const std::vector<BYTE> image = Pattern(300);
  // FlashState::Erased needs no branch: Start has just configured the board with erased contents.
  if (row.flash == FlashState::Equal) Poke(image);
  if (row.flash == FlashState::Different) Poke(Pattern(300, 4));
  if (row.flash == FlashState::LastByteDifferent) {
    std::vector<BYTE> flash = image;
    // at(), not back(): GCC 12 at -O3 warns of index -1 for a copy it cannot see is full.
    flash.at(flash.size() - 1) ^= 0x01;
    Poke(flash);
  }
  LoadImage(image);
  // After the load, so the FILE SELECT lines are not part of the expected log.
  MarkLog();
  Click(row.button);
  EXPECT_EQ(NewLog(), row.log);
  // Exactly one box per command. Auto Run runs several steps, and a box from each of them would
  // fail here.
  ASSERT_EQ(responder_.messageBoxes.size(), 1u);
  EXPECT_EQ(LastBox(), row.box);
  EXPECT_EQ(LastBoxType(), row.icon);
  EXPECT_EQ(responder_.messageBoxes[0].caption, AfxGetAppName());
  EXPECT_EQ(Status(), row.status);
}

// The identification at start-up sends six command writes; the erase's sixth is the 12th.
const char* const kEraseRejected = "[[board]]\ntype = 3\n[board.faults]\nwrite_fails_at = 12\n";
// Byte 7 of the image is 7 * 7 + 3 = 52, or 34h, which has bit 04h set. With that bit stuck at 0
// the cell reads 30h, so programming fails at offset 7, the offset in the row's status.
const char* const kStuckBit =
    "[[board]]\ntype = 3\n[board.faults]\nstuck_at_0 = [{ address = 7, mask = 0x04 }]\n";

// The log of read_equal and read_different differs only in one or two spaces after VERIFY, so the
// spacing must be kept. In program_unerased byte 0 holds 4 and should become 3; programming can
// only clear bits, so it ends as 0 and fails at offset 0. For the last byte, 299 is 12Bh and the
// size 300 is 12Ch.
INSTANTIATE_TEST_SUITE_P(
    Window, CommandTest,
    ::testing::Values(
        CommandRow{"read_equal", kGrb1a, FlashState::Equal, IDC_READ,
                   "Chip's Function : READ VERIFY Start.. \r\nChip's Function : VERIFY \r\n",
                   "The same Logic has been written before! ", MB_ICONINFORMATION, ""},
        CommandRow{"read_different", kGrb1a, FlashState::Different, IDC_READ,
                   "Chip's Function : READ VERIFY Start.. \r\nChip's Function : VERIFY  \r\n",
                   "This Logic is ready to be written ! ", MB_ICONINFORMATION,
                   " ERROR   OFFSET : 000000h / 00012Ch"},
        CommandRow{"erase", kGrb1a, FlashState::Different, IDC_ERASE,
                   "Chip's Function : ERASE SUCCESS \r\n", " ERASE SUCCESS ", MB_ICONINFORMATION,
                   ""},
        CommandRow{"erase_rejected", kEraseRejected, FlashState::Different, IDC_ERASE,
                   "Chip's Function : ERASE FAIL ! \r\n", " ERASE FAIL ! ", MB_ICONERROR, ""},
        CommandRow{"program", kGrb1a, FlashState::Erased, IDC_PROGRAM,
                   "Chip's Function : PROGRAM Start.. \r\nChip's Function : PROGRAM SUCCESS \r\n",
                   " PROGRAM SUCCESS ", MB_ICONINFORMATION, ""},
        CommandRow{"program_unerased", kGrb1a, FlashState::Different, IDC_PROGRAM,
                   "Chip's Function : PROGRAM Start.. \r\nChip's Function : PROGRAM FAIL ! \r\n",
                   " PROGRAM FAIL ! ", MB_ICONERROR, " ERROR   OFFSET : 000000h / 00012Ch"},
        CommandRow{"verify", kGrb1a, FlashState::Equal, IDC_VERIFY,
                   "Chip's Function : VERIFY Start.. \r\nChip's Function : VERIFY SUCCESS \r\n",
                   " VERIFY SUCCESS ", MB_ICONINFORMATION, ""},
        CommandRow{"verify_different", kGrb1a, FlashState::Different, IDC_VERIFY,
                   "Chip's Function : VERIFY Start.. \r\nChip's Function : VERIFY FAIL ! \r\n",
                   " VERIFY FAIL ! ", MB_ICONERROR, " ERROR   OFFSET : 000000h / 00012Ch"},
        CommandRow{"verify_last_byte", kGrb1a, FlashState::LastByteDifferent, IDC_VERIFY,
                   "Chip's Function : VERIFY Start.. \r\nChip's Function : VERIFY FAIL ! \r\n",
                   " VERIFY FAIL ! ", MB_ICONERROR, " ERROR   OFFSET : 00012Bh / 00012Ch"},
        CommandRow{"autorun_equal", kGrb1a, FlashState::Equal, IDC_AUTORUN,
                   "Chip's Function : READ VERIFY Start.. \r\n",
                   "The same Logic has been written before! ", MB_ICONINFORMATION, ""},
        CommandRow{"autorun", kGrb1a, FlashState::Different, IDC_AUTORUN,
                   "Chip's Function : READ VERIFY Start.. \r\n"
                   "This Logic is ready to be written ! ! \r\n"
                   "Chip's Function : ERASE SUCCESS \r\n"
                   "Chip's Function : PROGRAM Start.. \r\n"
                   "Chip's Function : PROGRAM SUCCESS \r\n"
                   "Chip's Function : VERIFY Start.. \r\n"
                   "Chip's Function : VERIFY SUCCESS \r\n",
                   " AUTORUN SUCCESS ! ", MB_ICONINFORMATION,
                   " ERROR   OFFSET : 000000h / 00012Ch"},
        CommandRow{"autorun_erase_rejected", kEraseRejected, FlashState::Different, IDC_AUTORUN,
                   "Chip's Function : READ VERIFY Start.. \r\n"
                   "This Logic is ready to be written ! ! \r\n"
                   "Chip's Function : ERASE FAIL ! \r\n",
                   " AUTORUN FAIL ! ", MB_ICONERROR, " ERROR   OFFSET : 000000h / 00012Ch"},
        CommandRow{"autorun_stuck_bit", kStuckBit, FlashState::Different, IDC_AUTORUN,
                   "Chip's Function : READ VERIFY Start.. \r\n"
                   "This Logic is ready to be written ! ! \r\n"
                   "Chip's Function : ERASE SUCCESS \r\n"
                   "Chip's Function : PROGRAM Start.. \r\n"
                   "Chip's Function : PROGRAM FAIL ! \r\n",
                   " AUTORUN FAIL ! ", MB_ICONERROR, " ERROR   OFFSET : 000007h / 00012Ch"}),
    [](const ::testing::TestParamInfo<CommandRow>& info) { return std::string(info.param.name); });

TEST_F(AppTest, AutoRunOnEqualFlashNeitherErasesNorPrograms) {
  Start(kGrb1a);
  Poke(Pattern(300));
  LoadImage(Pattern(300));
  // Needed because the identification at start-up sends command writes of its own, which the
  // search for " 112 " below would find.
  vsim_clear_calls();
  Click(IDC_AUTORUN);
  EXPECT_EQ(LastBox(), "The same Logic has been written before! ");
  const std::string calls = Calls();
  // The spaces on both sides make the number match as a whole field and not as digits inside a
  // longer one.
  EXPECT_EQ(calls.find(" 112 "), std::string::npos) << "a command write was sent";
  EXPECT_EQ(calls.find(" 114 "), std::string::npos) << "a byte was programmed";
}

TEST_F(AppTest, AutoRunWritesTheImage) {
  Start(kGrb1a);
  Poke(Pattern(5000, 1));
  LoadImage(Pattern(5000));
  Click(IDC_AUTORUN);
  EXPECT_EQ(LastBox(), " AUTORUN SUCCESS ! ");
  // Read straight from the cells, so the result does not rest on the tool's own verify.
  EXPECT_EQ(Flash(5000), Pattern(5000));
}

TEST_F(AppTest, AutoRunFailsWhenTheBoardGoesDuringTheLastVerify) {
  // Calls the board serves after its open: the two access calls and the eight of the
  // identification, then the run's first read (a mismatch at offset 0), six erase writes
  // and two calls a byte for 300 bytes. Five reads into the last verify, it is unplugged.
  const std::size_t beforeLastVerify = 2 + 8 + 1 + 6 + 300 * 2;
  // The sum is 617, so the board serves 622 calls. The last verify reads offsets 0 to 4 and its
  // sixth read, at offset 5, finds the board gone, which is the offset in the status below. A
  // change in the number of driver calls per step moves this point.
  Start(std::string(kGrb1a) +
        "[board.faults]\ndisappear_after = " + std::to_string(beforeLastVerify + 5) + "\n");
  // Seed 4 makes byte 0 differ from the image, so the first comparison ends after one read, the 1
  // in the sum. Direct pokes are not entry-point calls and are not part of it.
  Poke(Pattern(300, 4));
  LoadImage(Pattern(300));
  MarkLog();
  Click(IDC_AUTORUN);
  EXPECT_EQ(LastBox(), " AUTORUN FAIL ! ");
  EXPECT_EQ(LastBoxType(), MB_ICONERROR);
  const std::string log = NewLog();
  // The program step must have succeeded before the failure, which shows that the board went
  // during the last verify and not earlier.
  EXPECT_NE(log.find("Chip's Function : PROGRAM SUCCESS \r\nChip's Function : VERIFY Start.. \r\n"
                     "Chip's Function : VERIFY FAIL ! \r\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(Status(), " ERROR   OFFSET : 000005h / 00012Ch");
}

}  // namespace
