// Message boxes and the file dialog: answered by the responder, and for real.
#include <functional>

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include "platform/ui/responder.h"
#include "support/recording_responder.h"
#include "ui/ui_fixture.h"

namespace uitest {
namespace {

// Checks message boxes and file dialogs in three ways: the conversion of a filter string to Qt
// name filters, calls answered by a recording responder, and real Qt dialogs worked through their
// widgets. For the real ones, WhenModalShows has to be armed before AfxMessageBox or DoModal,
// because those calls block until the callback has answered the dialog. The callback writes its
// findings into captured locals of the test, which stay alive during the blocking call. The seen
// flag, tested afterwards, shows that the callback met a dialog of the expected class.
const char kToolFilter[] = "QvFile (*.Qv..)|*.QVGR0210|ALL FILE(*.*)|*.*||";

// The name becomes the last part of the generated test's name, so it must be unique and made of
// characters googletest allows there. The expected list is empty where no complete pair of name
// and patterns can be read.
struct FilterCase {
  const char* name;
  const char* filter;
  std::vector<std::string> expected;
};

class ConvertFilterTest : public ::testing::TestWithParam<FilterCase> {};

TEST_P(ConvertFilterTest, GivesQtNameFiltersInOrder) {
  EXPECT_EQ(ui::ConvertFilter(GetParam().filter), GetParam().expected);
}

// A filter is a run of name|patterns pairs. "Some|*.a;*.*;*.b||" gives "Some (*.a * *.b)":
// semicolons become spaces and *.* becomes a bare *, which in Qt also matches names without a dot.
// The pattern "*." turns into * as well, so the converted text alone does not tell the two apart.
// In "A|*.a||B|*.b||" the empty name after the first pair ends the list, and B is never reached.
INSTANTIATE_TEST_SUITE_P(
    UiFilters, ConvertFilterTest,
    ::testing::Values(
        FilterCase{
            "TheToolsFilter", kToolFilter, {"QvFile (*.Qv..) (*.QVGR0210)", "ALL FILE(*.*) (*)"}},
        FilterCase{"AnEmptyModelName",
                   "QvFile (*.Qv..)|*.|ALL FILE(*.*)|*.*||",
                   {"QvFile (*.Qv..) (*)", "ALL FILE(*.*) (*)"}},
        FilterCase{
            "SeveralPatterns", "Images|*.bin;*.img|All|*.*||", {"Images (*.bin *.img)", "All (*)"}},
        FilterCase{"EveryFileAmongOthers", "Some|*.a;*.*;*.b||", {"Some (*.a * *.b)"}},
        FilterCase{"WithoutTheClosingBars", "Raw|*.raw", {"Raw (*.raw)"}},
        FilterCase{"EndsAtTheFirstEmptyName", "A|*.a||B|*.b||", {"A (*.a)"}},
        FilterCase{"ANameWithoutPatterns", "Lonely", {}}, FilterCase{"Nothing", "", {}}),
    [](const ::testing::TestParamInfo<FilterCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------
// Through the responder.

TEST(UiResponder, MessageBoxesPassTextCaptionAndType) {
  // Constructing the responder is enough to install it; it is not handed to the calls below.
  ui::RecordingResponder responder;
  EXPECT_EQ(AfxMessageBox(" PROGRAM SUCCESS ", MB_ICONINFORMATION), IDOK);
  EXPECT_EQ(AfxMessageBox(" ERASE FAIL ! ", MB_ICONERROR), IDOK);
  ASSERT_EQ(responder.messageBoxes.size(), 2u);
  EXPECT_EQ(responder.messageBoxes[0].text, " PROGRAM SUCCESS ");
  EXPECT_EQ(responder.messageBoxes[0].type, MB_ICONINFORMATION);
  EXPECT_EQ(responder.messageBoxes[1].type, MB_ICONERROR);
  // No caption was given to the call, so the recorded one is the application's name.
  EXPECT_EQ(responder.messageBoxes[1].caption, AfxGetAppName());
  EXPECT_EQ(responder.messageBoxes[1].caption, "ui_test");
  EXPECT_EQ(responder.Texts(), (std::vector<std::string>{" PROGRAM SUCCESS ", " ERASE FAIL ! "}));
}

TEST(UiResponder, FileDialogsPassEverythingAndTakeTheAnswer) {
  ui::RecordingResponder responder;
  // Answers are used up in the order they were queued, one for each DoModal.
  responder.QueueFile("/tmp/logic.QVGR0210");
  responder.QueueCancel();
  // The file name "cancel" acts as a cancellation, so the third dialog returns IDCANCEL and not a
  // path.
  responder.QueueFile("cancel");

  CFileDialog open(TRUE, "QVGR0210", nullptr, OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT, kToolFilter);
  ASSERT_EQ(open.DoModal(), IDOK);
  EXPECT_EQ(open.GetPathName(), "/tmp/logic.QVGR0210");
  CFileDialog save(FALSE, "bin", "image.bin", OFN_OVERWRITEPROMPT, "Raw|*.raw||");
  EXPECT_EQ(save.DoModal(), IDCANCEL);
  // A cancelled dialog gives an empty path even though it was opened with the name "image.bin";
  // that name is found only in the recorded call.
  EXPECT_EQ(save.GetPathName(), "");
  CFileDialog third(TRUE);
  EXPECT_EQ(third.DoModal(), IDCANCEL);
  // With the queue empty the dialog counts as cancelled, but the call is still recorded, which
  // makes four.
  CFileDialog nothingQueued(TRUE);
  EXPECT_EQ(nothingQueued.DoModal(), IDCANCEL);

  ASSERT_EQ(responder.fileDialogs.size(), 4u);
  const ui::FileDialogCall& first = responder.fileDialogs[0];
  EXPECT_TRUE(first.open);
  EXPECT_EQ(first.defaultExtension, "QVGR0210");
  EXPECT_EQ(first.flags, OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT);
  EXPECT_EQ(first.filter, kToolFilter);
  // The call keeps the filter both as it was passed and as converted for Qt.
  EXPECT_EQ(first.nameFilters,
            (std::vector<std::string>{"QvFile (*.Qv..) (*.QVGR0210)", "ALL FILE(*.*) (*)"}));
  const ui::FileDialogCall& second = responder.fileDialogs[1];
  EXPECT_FALSE(second.open);
  EXPECT_EQ(second.fileName, "image.bin");
  EXPECT_EQ(second.defaultExtension, "bin");
}

TEST(UiResponder, RemovingItRestoresThePreviousOne) {
  ui::RecordingResponder outer;
  {
    // The inner responder takes over until its scope ends; its destructor then puts the outer one
    // back.
    ui::RecordingResponder inner;
    AfxMessageBox("inner");
    EXPECT_EQ(inner.messageBoxes.size(), 1u);
  }
  AfxMessageBox("outer");
  // Only one text here: the box answered by the inner responder was not passed on to the outer
  // one.
  EXPECT_EQ(outer.Texts(), std::vector<std::string>{"outer"});
}

// ---------------------------------------------------------------------------------
// The real dialogs, answered through their widgets.

// Runs check on the modal dialog as soon as it is up, then answers it with answer.
void WhenModalShows(std::function<void(QWidget*)> check) {
  // On the heap, because the timer must outlive this function: it fires later, inside the modal
  // dialog's own event loop.
  auto* timer = new QTimer;
  QObject::connect(timer, &QTimer::timeout, [timer, check] {
    QWidget* modal = QApplication::activeModalWidget();
    // No dialog yet: the timer stays active and looks again 5 ms later.
    if (modal == nullptr) return;
    // Stopped before check runs, since check may itself process events while it waits, and a
    // further tick would run it again on the same dialog.
    timer->stop();
    timer->deleteLater();
    check(modal);
  });
  timer->start(5);
}

TEST(UiRealBoxes, MessageBoxHasTheIconCaptionTextAndOneOkButton) {
  struct Case {
    UINT type;
    QMessageBox::Icon icon;
  };
  for (const Case& c : {Case{MB_ICONINFORMATION, QMessageBox::Information},
                        Case{MB_ICONERROR, QMessageBox::Critical}}) {
    SCOPED_TRACE(c.type);
    bool seen = false;
    WhenModalShows([&](QWidget* modal) {
      auto* box = qobject_cast<QMessageBox*>(modal);
      ASSERT_NE(box, nullptr);
      seen = true;
      EXPECT_EQ(box->icon(), c.icon);
      EXPECT_EQ(box->windowTitle(), "ui_test");
      EXPECT_EQ(box->text(), "<1> not markup ");
      // With Qt's automatic text format, a text with angle brackets could be taken for markup.
      EXPECT_EQ(box->textFormat(), Qt::PlainText);
      ASSERT_EQ(box->buttons().size(), 1);
      EXPECT_EQ(box->standardButton(box->buttons().front()), QMessageBox::Ok);
      // The click ends the box's event loop, which lets AfxMessageBox below return IDOK.
      QTest::mouseClick(box->buttons().front(), Qt::LeftButton);
    });
    EXPECT_EQ(AfxMessageBox("<1> not markup ", c.type), IDOK);
    EXPECT_TRUE(seen);
  }
}

TEST(UiRealBoxes, OpenDialogOffersTheFiltersAndTakesANameThatDoesNotExist) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString missing = dir.filePath("missing.QVGR0210");
  bool seen = false;
  WhenModalShows([&](QWidget* modal) {
    auto* dialog = qobject_cast<QFileDialog*>(modal);
    ASSERT_NE(dialog, nullptr);
    seen = true;
    // The lookups by widget name below work only with Qt's own dialog, not with the desktop's
    // native one.
    EXPECT_TRUE(dialog->testOption(QFileDialog::DontUseNativeDialog));
    EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptOpen);
    // The flags lack OFN_FILEMUSTEXIST, so even an open dialog accepts a name with no file behind
    // it.
    EXPECT_EQ(dialog->fileMode(), QFileDialog::AnyFile);
    EXPECT_EQ(dialog->nameFilters(),
              (QStringList{"QvFile (*.Qv..) (*.QVGR0210)", "ALL FILE(*.*) (*)"}));
    // The operator reads the tool's own texts, the first one chosen.
    auto* types = dialog->findChild<QComboBox*>("fileTypeCombo");
    ASSERT_NE(types, nullptr);
    ASSERT_EQ(types->count(), 2);
    EXPECT_EQ(types->currentIndex(), 0);
    // The list shows the tool's name without the patterns that the conversion appended: "QvFile
    // (*.Qv..) (*.QVGR0210)" appears as "QvFile (*.Qv..)".
    EXPECT_EQ(types->itemText(0), "QvFile (*.Qv..)");
    EXPECT_EQ(types->itemText(1), "ALL FILE(*.*)");
    dialog->setDirectory(dir.path());
    // Typed by the operator: the name of a file that is not there.
    auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
    ASSERT_NE(name, nullptr);
    name->setText("missing");
    // Queued, so that the dialog is accepted from the event loop after this callback has returned.
    QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
  });
  CFileDialog open(TRUE, "QVGR0210", nullptr, OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT, kToolFilter);
  ASSERT_EQ(open.DoModal(), IDOK);
  EXPECT_TRUE(seen);
  // The default extension was added to the typed name, and the path is a full one.
  EXPECT_EQ(QString::fromStdString(open.GetPathName()), missing);
}

// "ALL FILE(*.*)" offers every file, one without a dot in its name too, and that file
// is taken as it is named, without the default extension.
TEST(UiRealBoxes, AllFilesOffersAndTakesAFileWithoutADot) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  for (const char* name : {"nodot", "logic.QVGR0210"}) {
    QFile file(dir.filePath(name));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  }
  bool seen = false;
  QStringList shown;
  WhenModalShows([&](QWidget* modal) {
    auto* dialog = qobject_cast<QFileDialog*>(modal);
    ASSERT_NE(dialog, nullptr);
    seen = true;
    dialog->setDirectory(dir.path());
    auto* view = dialog->findChild<QListView*>("listView");
    ASSERT_NE(view, nullptr);
    // The folder is read in the background: wait for the files to be listed.
    const auto listed = [&](int count) {
      // Refilled at each poll, so after a successful wait it holds the very listing that matched
      // the count.
      shown.clear();
      for (int row = 0; row < view->model()->rowCount(view->rootIndex()); ++row)
        shown.append(view->model()->index(row, 0, view->rootIndex()).data().toString());
      return shown.size() == count;
    };
    // The model's own files first, then every file.
    EXPECT_TRUE(QTest::qWaitFor([&] { return listed(1); }, 5000));
    EXPECT_EQ(shown, QStringList{"logic.QVGR0210"});
    auto* types = dialog->findChild<QComboBox*>("fileTypeCombo");
    ASSERT_NE(types, nullptr);
    types->setCurrentIndex(1);
    // Qt emits activated only for a choice made by the user, not for setCurrentIndex, so the
    // signal is raised by hand to make the dialog apply the new filter.
    QMetaObject::invokeMethod(types, "activated", Q_ARG(int, 1));
    EXPECT_TRUE(QTest::qWaitFor([&] { return listed(2); }, 5000));
    auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
    ASSERT_NE(name, nullptr);
    name->setText("nodot");
    QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
  });
  CFileDialog open(TRUE, "QVGR0210", nullptr, OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT, kToolFilter);
  ASSERT_EQ(open.DoModal(), IDOK);
  EXPECT_TRUE(seen);
  shown.sort();
  EXPECT_EQ(shown, (QStringList{"logic.QVGR0210", "nodot"}));
  EXPECT_EQ(QString::fromStdString(open.GetPathName()), dir.filePath("nodot"));
}

// With no board opened the model name is empty and the first entry is "*.": as on the
// platform the tool was written for, it offers the files without an extension (and the
// folders to move through); "ALL FILE(*.*)" then offers every file again.
TEST(UiRealBoxes, NoExtensionEntryOffersTheFilesWithoutOne) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  // "ends." has a dot but nothing after it, and so counts as a file without an extension.
  for (const char* name : {"nodot", "ends.", "logic.QVGR0210", "notes.txt"}) {
    QFile file(dir.filePath(name));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  }
  // The dot in the folder's name shows that folders stay listed whatever the pattern says.
  ASSERT_TRUE(QDir(dir.path()).mkdir("folder.d"));
  bool seen = false;
  QStringList first;
  QStringList all;
  WhenModalShows([&](QWidget* modal) {
    auto* dialog = qobject_cast<QFileDialog*>(modal);
    ASSERT_NE(dialog, nullptr);
    seen = true;
    // The folder is read in the background: the list is whole once it has been loaded.
    auto* files = dialog->findChild<QFileSystemModel*>();
    ASSERT_NE(files, nullptr);
    bool loaded = false;
    // Connected before setDirectory so that the signal cannot be missed. The path is compared
    // because the model may also report other folders.
    QObject::connect(files, &QFileSystemModel::directoryLoaded, dialog,
                     [&](const QString& path) { loaded = loaded || path == dir.path(); });
    dialog->setDirectory(dir.path());
    auto* view = dialog->findChild<QListView*>("listView");
    ASSERT_NE(view, nullptr);
    const auto listed = [&](QStringList& shown, int count) {
      shown.clear();
      for (int row = 0; row < view->model()->rowCount(view->rootIndex()); ++row)
        shown.append(view->model()->index(row, 0, view->rootIndex()).data().toString());
      shown.sort();
      return shown.size() == count;
    };
    EXPECT_TRUE(QTest::qWaitFor([&] { return loaded; }, 5000));
    QCoreApplication::processEvents();
    // Read once, with the result of the count ignored: the folder is fully loaded by now, so a
    // file absent from the list was filtered out and is not merely late.
    listed(first, 3);
    // The operator picks the other entry with the keyboard, as from the list.
    auto* types = dialog->findChild<QComboBox*>("fileTypeCombo");
    ASSERT_NE(types, nullptr);
    types->setFocus();
    // A key press counts as the user's choice, so the combo box emits activated by itself here.
    QTest::keyClick(types, Qt::Key_Down);
    EXPECT_EQ(types->currentIndex(), 1);
    // Five entries: the four files and the folder.
    EXPECT_TRUE(QTest::qWaitFor([&] { return listed(all, 5); }, 5000));
    dialog->reject();
  });
  CFileDialog open(TRUE, "", nullptr, OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT,
                   "QvFile (*.Qv..)|*.|ALL FILE(*.*)|*.*||");
  EXPECT_EQ(open.DoModal(), IDCANCEL);
  EXPECT_TRUE(seen);
  EXPECT_EQ(first, (QStringList{"ends.", "folder.d", "nodot"}));
  EXPECT_EQ(all, (QStringList{"ends.", "folder.d", "logic.QVGR0210", "nodot", "notes.txt"}));
}

TEST(UiRealBoxes, SaveDialogConfirmsOverwritingOnlyWhenAsked) {
  for (DWORD flags : {DWORD{OFN_OVERWRITEPROMPT}, DWORD{0}}) {
    SCOPED_TRACE(flags);
    bool seen = false;
    WhenModalShows([&](QWidget* modal) {
      auto* dialog = qobject_cast<QFileDialog*>(modal);
      ASSERT_NE(dialog, nullptr);
      seen = true;
      EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
      // Qt's option is the inverse of the flag: without OFN_OVERWRITEPROMPT, DontConfirmOverwrite
      // has to be set.
      EXPECT_EQ(dialog->testOption(QFileDialog::DontConfirmOverwrite), flags == 0);
      dialog->reject();
    });
    CFileDialog save(FALSE, "bin", nullptr, flags, "Raw|*.bin||");
    EXPECT_EQ(save.DoModal(), IDCANCEL);
    EXPECT_TRUE(seen);
  }
}

TEST(UiRealBoxes, OpenDialogWithFileMustExistWantsAnExistingFile) {
  bool seen = false;
  WhenModalShows([&](QWidget* modal) {
    auto* dialog = qobject_cast<QFileDialog*>(modal);
    ASSERT_NE(dialog, nullptr);
    seen = true;
    EXPECT_EQ(dialog->fileMode(), QFileDialog::ExistingFile);
    dialog->reject();
  });
  // The extension, file name and filter may all be null; only the flag decides the file mode
  // checked above.
  CFileDialog open(TRUE, nullptr, nullptr, OFN_FILEMUSTEXIST, nullptr);
  EXPECT_EQ(open.DoModal(), IDCANCEL);
  EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace uitest
