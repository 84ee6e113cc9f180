// A small dialog of the tests' own: every kind of control the layer builds, two radio
// groups, tab stops with the first one disabled, and a message table that records
// what reaches it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QWidget>
#include <gtest/gtest.h>

#include "platform/ui/qt_access.h"
#include "platform/ui/ui.h"

namespace uitest {

constexpr UINT IDD_TEST = 900;
constexpr int IDC_GROUP = -1;
constexpr int IDC_ONE = 100;  // first radio group: 100, 101, 102 (disabled)
constexpr int IDC_TWO = 101;
constexpr int IDC_THREE = 102;
constexpr int IDC_LOG = 200;
constexpr int IDC_STATUS = 300;  // starts the second group
constexpr int IDC_BAR = 301;
constexpr int IDC_FIRST = 400;  // tab stop, disabled at start
constexpr int IDC_SECOND = 401;
constexpr int IDC_THIRD = 402;
constexpr int IDC_OTHER = 103;  // radio: starts the third group
constexpr int IDC_ANOTHER = 104;
constexpr UINT WM_TEST_NOTIFY = WM_USER + 100;
constexpr UINT IDI_TEST = 901;

extern const DialogTemplate g_TestTemplate;
extern const DialogControl g_TestControls[];
extern const std::size_t g_TestControlCount;

// Registers the template and the test icon (32 and 16 pixels, a red square).
void RegisterTestResources();

class TestDialog : public CDialog {
 public:
  TestDialog() : CDialog(IDD_TEST) {}

  BOOL OnInitDialog() override {
    events.push_back("OnInitDialog");
    CDialog::OnInitDialog();
    if (onInit) return onInit(this);
    return TRUE;
  }
  BOOL DestroyWindow() override {
    if (m_hWnd != nullptr) events.push_back("DestroyWindow");
    return CDialog::DestroyWindow();
  }
  INT_PTR Result() const { return m_nModalResult; }

  void OnOne() { events.push_back("click 100"); }
  void OnTwo() { events.push_back("click 101"); }
  void OnOther() { events.push_back("click 103"); }
  void OnButton(int id) {
    events.push_back("click " + std::to_string(id));
    if (onButton) onButton(id);
  }
  LRESULT OnNotify(WPARAM wParam, LPARAM lParam) {
    ++notifications;
    if (onNotify) return onNotify(wParam, lParam);
    return static_cast<LRESULT>(wParam) + lParam;
  }
  void OnPaint() {
    ++paints;
    if (IsIconic()) {
      CPaintDC dc(this);
      SendMessage(WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc.GetSafeHdc()), 0);
      CRect rect;
      GetClientRect(&rect);
      dc.DrawIcon((rect.Width() - GetSystemMetrics(SM_CXICON) + 1) / 2,
                  (rect.Height() - GetSystemMetrics(SM_CYICON) + 1) / 2, icon);
    } else {
      CDialog::OnPaint();
    }
  }
  HCURSOR OnQueryDragIcon() { return icon; }

  std::vector<std::string> events;
  int notifications = 0;
  int paints = 0;
  HICON icon = nullptr;
  std::function<BOOL(TestDialog*)> onInit;
  std::function<void(int)> onButton;
  std::function<LRESULT(WPARAM, LPARAM)> onNotify;

 protected:
  void OnOK() override {
    events.push_back("OnOK");
    CDialog::OnOK();
  }
  void OnCancel() override {
    events.push_back("OnCancel");
    CDialog::OnCancel();
  }

  DECLARE_MESSAGE_MAP()
};

// Shows a modeless TestDialog for one test and destroys it afterwards.
class UiDialog : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterTestResources();
    dialog = std::make_unique<TestDialog>();
  }
  void TearDown() override {
    if (dialog) dialog->DestroyWindow();
    dialog.reset();
  }
  void Open() {
    ASSERT_TRUE(dialog->Create(IDD_TEST));
    ASSERT_NE(Window(), nullptr);
  }
  QWidget* Window() { return QtWidget(dialog.get()); }
  QWidget* Widget(int id) { return QtWidget(dialog->GetDlgItem(id)); }
  template <typename T>
  T* Widget(int id) {
    return qobject_cast<T*>(QtWidget(dialog->GetDlgItem(id)));
  }

  std::unique_ptr<TestDialog> dialog;
};

}  // namespace uitest
