// CDialog and the building of a dialog from its template: controls in template
// order, geometry from dialog units, and the keys of a dialog without a default button.
#include <algorithm>
#include <vector>

#include <QAbstractButton>
#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QFrame>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTextCursor>

#include "platform/ui/ui.h"
#include "platform/ui/ui_impl.h"

using namespace ui::detail;

namespace {

constexpr char kHandleProperty[] = "qvHandle";
constexpr DWORD kButtonTypeMask = 0x000F;
constexpr DWORD kStaticAlignMask = 0x0003;

// Controls of destroyed dialogs. The application may keep a pointer to one (the log
// keeps its edit control's), so the objects stay valid, windowless, until the process ends.
std::vector<CWnd*>& Retired() {
  static auto* retired = new std::vector<CWnd*>;
  return *retired;
}

// ---------------------------------------------------------------------------------
// Fonts and dialog units.

// The original platform's names for its own interface fonts. None exists here, so the
// desktop's interface font stands in for them, at the template's size.
bool IsPlatformFontName(const QString& name) {
  static const char* const names[] = {"System", "MS Shell Dlg", "MS Shell Dlg 2", "MS Sans Serif"};
  return std::any_of(std::begin(names), std::end(names), [&](const char* n) {
    return name.compare(QLatin1String(n), Qt::CaseInsensitive) == 0;
  });
}

QFont TemplateFont(const DialogTemplate& t) {
  QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
  const QString name = FromSystem(t.fontName);
  if (!name.isEmpty() && !IsPlatformFontName(name) && QFontDatabase::hasFamily(name)) {
    font.setFamily(name);
  }
  if (t.pointSize > 0) font.setPointSize(t.pointSize);
  // Both platforms weigh fonts on the same scale of 100 to 900.
  if (t.weight > 0) font.setWeight(static_cast<QFont::Weight>(std::clamp(t.weight, 100, 900)));
  // The template's character set has no counterpart: the texts are UTF-8 here.
  return font;
}

QRect MapDialogRect(const WindowImpl& dialog, int x, int y, int cx, int cy) {
  return QRect(x * dialog.baseX / 4, y * dialog.baseY / 8, cx * dialog.baseX / 4,
               cy * dialog.baseY / 8);
}

// A label drawn in the control's font, narrowed a little and then made smaller until
// it fits: the layouts were drawn for the original platform's font, and the desktop's
// font may be wider for the same average character width.
QFont FitFont(const QFont& base, const QString& text, const QSize& room) {
  const auto fits = [&](const QFont& f) {
    const QFontMetrics metrics(f);
    return metrics.horizontalAdvance(text) <= room.width() && metrics.height() <= room.height();
  };
  if (text.isEmpty() || fits(base)) return base;
  QFont font = base;
  for (int stretch = 97; stretch >= 82; stretch -= 3) {
    font.setStretch(stretch);
    if (fits(font)) return font;
  }
  // Half points down to 6 points, counted in half points.
  for (int halfPoints = static_cast<int>(base.pointSizeF() * 2) - 1; halfPoints >= 12;
       --halfPoints) {
    font.setPointSizeF(halfPoints / 2.0);
    if (fits(font)) return font;
  }
  return font;
}

QSize ButtonTextRoom(QAbstractButton* pButton) {
  QStyleOptionButton option;
  option.initFrom(pButton);
  option.rect = pButton->rect();
  const QRect contents =
      pButton->style()->subElementRect(QStyle::SE_PushButtonContents, &option, pButton);
  // A pixel on each side keeps the text off the button's edge.
  return contents.size() - QSize(4, 2);
}

WindowImpl* ControlOf(QObject* pObject) {
  if (pObject == nullptr) return nullptr;
  const QVariant value = pObject->property(kHandleProperty);
  if (!value.isValid()) return nullptr;
  return LookupImpl(reinterpret_cast<HWND>(value.value<quintptr>()));
}

// Enter presses the default push button: a BS_DEFPUSHBUTTON of the template, or
// else the OK command, which a dialog without buttons of that name still gets.
UINT DefaultCommand(const WindowImpl& dialog) {
  for (CWnd* pControl : dialog.controls) {
    const WindowImpl* c = pControl->m_pImpl;
    if (c != nullptr && c->kind == ControlKind::PushButton &&
        (c->style & kButtonTypeMask) == BS_DEFPUSHBUTTON) {
      return static_cast<UINT>(c->id);
    }
  }
  return IDOK;
}

// The keys of the original dialog manager: Escape is the cancel command wherever the
// focus is; Enter presses the focused push button, and is otherwise the default
// command (an edit control takes Enter only with ES_WANTRETURN, or with Ctrl).
bool HandleDialogKey(HWND hDialog, QObject* pTarget, QKeyEvent* pEvent) {
  WindowImpl* pDialog = LookupImpl(hDialog);
  if (pDialog == nullptr) return false;
  const int key = pEvent->key();
  if (key == Qt::Key_Escape) {
    DispatchDialogCommand(hDialog, IDCANCEL);
    return true;
  }
  if (key != Qt::Key_Return && key != Qt::Key_Enter) return false;
  WindowImpl* pControl = ControlOf(pTarget);
  if (pControl != nullptr && pControl->kind == ControlKind::PushButton) {
    DispatchButtonClick(pControl->hwnd);
    return true;
  }
  if (pControl != nullptr && pControl->kind == ControlKind::Edit &&
      (pControl->style & ES_MULTILINE)) {
    if (pControl->style & ES_WANTRETURN) return false;
    if (pEvent->modifiers() & Qt::ControlModifier) {
      if (auto* pEdit = qobject_cast<QPlainTextEdit*>(pControl->widget)) {
        QTextCursor cursor = pEdit->textCursor();
        cursor.insertBlock();
        pEdit->setTextCursor(cursor);
      }
      return true;
    }
  }
  DispatchDialogCommand(hDialog, DefaultCommand(*pDialog));
  return true;
}

// ---------------------------------------------------------------------------------
// Controls.

QFrame* BorderFrame(QWidget* pParent, const QRect& rect, DWORD style, DWORD exStyle) {
  auto* pFrame = new QFrame(pParent);
  pFrame->setGeometry(rect);
  // The static edge is the original's thin sunken border; WS_BORDER a plain line.
  if (exStyle & WS_EX_STATICEDGE) {
    pFrame->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  } else if (style & WS_BORDER) {
    pFrame->setFrameStyle(QFrame::Box | QFrame::Plain);
  }
  pFrame->setLineWidth(1);
  return pFrame;
}

void SetFrameOf(QFrame* pFrame, DWORD style, DWORD exStyle) {
  if (exStyle & WS_EX_STATICEDGE) {
    pFrame->setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
  } else if (style & WS_BORDER) {
    pFrame->setFrameStyle(QFrame::Box | QFrame::Plain);
  } else {
    pFrame->setFrameStyle(QFrame::NoFrame);
  }
  pFrame->setLineWidth(1);
}

CWnd* NewControlObject(ControlKind kind) {
  switch (kind) {
    case ControlKind::GroupBox:
    case ControlKind::RadioButton:
    case ControlKind::PushButton:
      return new CButton;
    case ControlKind::Edit:
      return new CEdit;
    case ControlKind::Progress:
      return new CProgressCtrl;
    case ControlKind::Static:
      return new CStatic;
  }
  return new CWnd;
}

QAbstractButton* NewButton(const DialogControl& control, QWidget* pParent) {
  QAbstractButton* pButton;
  if (control.kind == ControlKind::RadioButton && !(control.style & BS_PUSHLIKE)) {
    auto* pRadio = new QRadioButton(pParent);
    pButton = pRadio;
  } else {
    auto* pPush = new QPushButton(pParent);
    // Enter is the dialog's business (HandleDialogKey), never Qt's default button.
    pPush->setAutoDefault(false);
    pPush->setDefault(false);
    pButton = pPush;
  }
  if (control.kind == ControlKind::RadioButton) {
    // An auto radio button: a click checks it and unchecks the rest of its group
    // (DispatchButtonClick), including a click on the button already checked.
    pButton->setCheckable(true);
    pButton->setAutoExclusive(false);
    DescribeAsRadioButton(pButton);
  }
  return pButton;
}

void CreateControl(WindowImpl* pDialog, const DialogControl& control) {
  CWnd* pWnd = NewControlObject(control.kind);
  auto* c = new WindowImpl;
  c->wnd = pWnd;
  c->dialog = pDialog;
  c->kind = control.kind;
  c->id = control.id;
  c->style = control.style;
  c->exStyle = control.exStyle;
  c->text = control.text ? control.text : "";
  c->text.reserve(128);  // the status line's texts then change without allocating
  c->hwnd = AllocateHandle(pWnd);
  pWnd->m_hWnd = c->hwnd;
  pWnd->m_pImpl = c;
  pDialog->controls.push_back(pWnd);

  QWidget* pDialogWidget = pDialog->widget;
  const QRect rect = MapDialogRect(*pDialog, control.x, control.y, control.cx, control.cy);
  const bool bordered = (control.style & WS_BORDER) || (control.exStyle & WS_EX_STATICEDGE);
  const bool tabStop = (control.style & WS_TABSTOP) != 0;

  // Widgets that draw no border of their own sit in a frame that does; the frame
  // takes the control's rectangle and the widget its inside, as the original's
  // border takes the outer pixels of the control's window.
  QWidget* pParent = pDialogWidget;
  QFrame* pFrame = nullptr;
  const bool ownFrame = control.kind == ControlKind::Edit || control.kind == ControlKind::Static;
  if (bordered && !ownFrame && control.kind != ControlKind::GroupBox) {
    pFrame = BorderFrame(pDialogWidget, rect, control.style, control.exStyle);
    pParent = pFrame;
  }
  const QRect inner = pFrame ? pFrame->contentsRect() : rect;

  QWidget* pWidget = nullptr;
  switch (control.kind) {
    case ControlKind::GroupBox: {
      auto* pGroup = new QGroupBox(FromSystem(c->text), pParent);
      pGroup->setFocusPolicy(Qt::NoFocus);
      pWidget = pGroup;
      break;
    }
    case ControlKind::RadioButton:
    case ControlKind::PushButton: {
      QAbstractButton* pButton = NewButton(control, pParent);
      pButton->setFocusPolicy(tabStop ? Qt::StrongFocus : Qt::ClickFocus);
      const HWND hControl = c->hwnd;
      QObject::connect(pButton, &QAbstractButton::clicked, pButton, [hControl, pButton] {
        // Qt has toggled a radio button already; the click decides
        // its state itself (DispatchButtonClick).
        if (pButton->isCheckable()) pButton->setChecked(!pButton->isChecked());
        DispatchButtonClick(hControl);
      });
      pWidget = pButton;
      break;
    }
    case ControlKind::Edit: {
      if (control.style & ES_MULTILINE) {
        auto* pEdit = new QPlainTextEdit(pParent);
        pEdit->setTabChangesFocus(true);
        pEdit->setLineWrapMode((control.style & ES_AUTOHSCROLL) ? QPlainTextEdit::NoWrap
                                                                : QPlainTextEdit::WidgetWidth);
        pEdit->setVerticalScrollBarPolicy((control.style & WS_VSCROLL) ? Qt::ScrollBarAlwaysOn
                                                                       : Qt::ScrollBarAlwaysOff);
        pEdit->setHorizontalScrollBarPolicy((control.style & WS_HSCROLL) ? Qt::ScrollBarAlwaysOn
                                                                         : Qt::ScrollBarAlwaysOff);
        pEdit->setReadOnly((control.style & ES_READONLY) != 0);
        pEdit->setPlainText(EditTextFromSystem(c->text.c_str()));
        SetFrameOf(pEdit, control.style, control.exStyle);
        pWidget = pEdit;
      } else {
        auto* pLine = new QLineEdit(FromSystem(c->text), pParent);
        pLine->setReadOnly((control.style & ES_READONLY) != 0);
        pLine->setFrame(bordered);
        pWidget = pLine;
      }
      pWidget->setFocusPolicy(tabStop ? Qt::StrongFocus : Qt::ClickFocus);
      break;
    }
    case ControlKind::Progress: {
      auto* pBar = new QProgressBar(pParent);
      pBar->setTextVisible(false);
      pBar->setFocusPolicy(Qt::NoFocus);
      pWidget = pBar;
      break;
    }
    case ControlKind::Static: {
      auto* pLabel = new QLabel(pParent);
      pLabel->setTextFormat(Qt::PlainText);
      Qt::Alignment align = Qt::AlignLeft;
      if ((control.style & kStaticAlignMask) == SS_CENTER) align = Qt::AlignHCenter;
      if ((control.style & kStaticAlignMask) == SS_RIGHT) align = Qt::AlignRight;
      // SS_CENTERIMAGE: one line, centred vertically; otherwise text runs from the top and wraps.
      align |= (control.style & SS_CENTERIMAGE) ? Qt::AlignVCenter : Qt::AlignTop;
      pLabel->setAlignment(align);
      pLabel->setWordWrap(!(control.style & SS_CENTERIMAGE));
      pLabel->setIndent(0);
      SetFrameOf(pLabel, control.style, control.exStyle);
      pLabel->setFocusPolicy(Qt::NoFocus);
      pWidget = pLabel;
      break;
    }
  }
  pWidget->setGeometry(inner);
  pWidget->setProperty(kHandleProperty, QVariant::fromValue(reinterpret_cast<quintptr>(c->hwnd)));
  pWidget->installEventFilter(pDialogWidget);
  c->widget = pWidget;
  c->outer = pFrame ? static_cast<QWidget*>(pFrame) : pWidget;
  if (control.style & WS_DISABLED) c->outer->setEnabled(false);
  ApplyText(c);
}

// A screen reader names a button or a static text by its text. An edit control or a
// progress bar has no text of its own to be named by: it takes the caption of the group
// box around it (the innermost one), the words an operator who sees the window reads.
void NameControlsByTheirGroup(const DialogTemplate& t, WindowImpl* pDialog) {
  const auto area = [](const DialogControl& c) { return c.cx * c.cy; };
  for (std::size_t i = 0; i < t.controlCount; ++i) {
    const DialogControl& control = t.controls[i];
    if (control.kind != ControlKind::Edit && control.kind != ControlKind::Progress) continue;
    const QRect rect(control.x, control.y, control.cx, control.cy);
    const DialogControl* pGroup = nullptr;
    for (std::size_t j = 0; j < t.controlCount; ++j) {
      const DialogControl& group = t.controls[j];
      if (group.kind != ControlKind::GroupBox || group.text == nullptr) continue;
      if (!QRect(group.x, group.y, group.cx, group.cy).contains(rect)) continue;
      if (pGroup == nullptr || area(group) < area(*pGroup)) pGroup = &group;
    }
    if (pGroup == nullptr) continue;
    pDialog->controls[i]->m_pImpl->widget->setAccessibleName(FromSystem(pGroup->text).trimmed());
  }
}

}  // namespace

// ---------------------------------------------------------------------------------
// The dialog's window.

DialogWidget::DialogWidget(HWND hDialog, QWidget* pParent) : QWidget(pParent), m_hDialog(hDialog) {}

void DialogWidget::paintEvent(QPaintEvent* /*pEvent*/) {
  WindowImpl* pImpl = LookupImpl(m_hDialog);
  if (pImpl == nullptr) return;
  // WM_PAINT goes through the dialog's table: a handler paints with CPaintDC, which
  // takes this painter; without a handler the default painting is Qt's own.
  QPainter painter(this);
  DeviceContext dc{&painter};
  DeviceContext* pPrevious = pImpl->paintContext;
  pImpl->paintContext = &dc;
  pImpl->wnd->WindowProc(WM_PAINT, 0, 0);
  if ((pImpl = LookupImpl(m_hDialog)) != nullptr) pImpl->paintContext = pPrevious;
}

void DialogWidget::closeEvent(QCloseEvent* pEvent) {
  // The window system's close button is a request: the dialog decides (OnCancel).
  if (LookupImpl(m_hDialog) == nullptr) {
    pEvent->accept();
    return;
  }
  pEvent->ignore();
  DispatchClose(m_hDialog);
}

void DialogWidget::keyPressEvent(QKeyEvent* pEvent) {
  if (!HandleDialogKey(m_hDialog, this, pEvent)) QWidget::keyPressEvent(pEvent);
}

bool DialogWidget::eventFilter(QObject* pWatched, QEvent* pEvent) {
  if (pEvent->type() == QEvent::KeyPress) {
    return HandleDialogKey(m_hDialog, pWatched, static_cast<QKeyEvent*>(pEvent));
  }
  return false;
}

// ---------------------------------------------------------------------------------
// Building, showing and destroying.

namespace ui::detail {

bool BuildDialog(CDialog* pDialog, UINT nIDTemplate, CWnd* pParent) {
  const DialogTemplate* pTemplate = FindDialogTemplate(nIDTemplate);
  if (pTemplate == nullptr || QApplication::instance() == nullptr) return false;
  const DialogTemplate& t = *pTemplate;
  // The application ends when InitInstance returns; closing its last window must not
  // end a message loop of Qt's.
  QApplication::setQuitOnLastWindowClosed(false);

  auto* d = new WindowImpl;
  d->isDialog = true;
  d->wnd = pDialog;
  d->dialog = d;
  d->tmpl = pTemplate;
  d->style = t.style;
  d->exStyle = t.exStyle;
  d->id = static_cast<int>(t.id);
  d->text = t.caption ? t.caption : "";
  d->hwnd = AllocateHandle(pDialog);
  if (d->hwnd == nullptr) {
    delete d;
    return false;
  }
  pDialog->m_hWnd = d->hwnd;
  pDialog->m_pImpl = d;

  QWidget* pParentWidget = nullptr;
  if (pParent != nullptr && pParent->m_pImpl != nullptr && pParent->m_pImpl->widget != nullptr) {
    pParentWidget = pParent->m_pImpl->widget->window();
  }
  auto* w = new DialogWidget(d->hwnd, pParentWidget);
  d->widget = w;
  d->outer = w;

  // A fixed-size top-level window with title bar; the system menu brings the close
  // button, WS_MINIMIZEBOX the minimize button, and only WS_MAXIMIZEBOX a maximize button.
  Qt::WindowFlags flags = Qt::Window | Qt::CustomizeWindowHint;
  if (t.style & WS_CAPTION) flags |= Qt::WindowTitleHint;
  if (t.style & WS_SYSMENU) flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
  if (t.style & WS_MINIMIZEBOX) flags |= Qt::WindowMinimizeButtonHint;
  if (t.style & WS_MAXIMIZEBOX) flags |= Qt::WindowMaximizeButtonHint;
  w->setWindowFlags(flags);
  w->setWindowTitle(FromSystem(d->text));

  d->font = TemplateFont(t);
  w->setFont(d->font);
  const QFontMetrics metrics(d->font);
  const int width = metrics.horizontalAdvance(
      QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
  d->baseX = (width / 26 + 1) / 2;
  d->baseY = metrics.height();

  const QRect client = MapDialogRect(*d, t.x, t.y, t.cx, t.cy);
  w->setFixedSize(client.size());
  if (t.style & DS_CENTER) {
    const QScreen* pScreen =
        pParentWidget ? pParentWidget->screen() : QGuiApplication::primaryScreen();
    const QRect area = pScreen ? pScreen->availableGeometry() : QRect();
    w->move(area.x() + (area.width() - client.width()) / 2,
            area.y() + (area.height() - client.height()) / 2);
  } else {
    const QPoint origin = pParentWidget ? pParentWidget->geometry().topLeft() : QPoint();
    w->move(origin + client.topLeft());
  }

  for (std::size_t i = 0; i < t.controlCount; ++i) CreateControl(d, t.controls[i]);
  NameControlsByTheirGroup(t, d);

  // Tab order is template order, over the controls that take the focus from the keyboard.
  QWidget* pPrevious = nullptr;
  for (CWnd* pControl : d->controls) {
    QWidget* pWidget = pControl->m_pImpl->widget;
    if (!(pWidget->focusPolicy() & Qt::TabFocus)) continue;
    if (pPrevious != nullptr) QWidget::setTabOrder(pPrevious, pWidget);
    pPrevious = pWidget;
  }
  return true;
}

void ShowDialog(WindowImpl* pDialog, bool setFocus) {
  SyncAll();
  QWidget* w = pDialog->widget;
  w->show();
  w->activateWindow();
  // The frame is known once the window is shown: centre the whole window, frame
  // included, as the original does.
  if ((pDialog->style & DS_CENTER) && w->frameGeometry().size() != w->size()) {
    const QScreen* pScreen = w->screen();
    const QRect area = pScreen ? pScreen->availableGeometry() : QRect();
    const QSize frame = w->frameGeometry().size();
    w->move(area.x() + (area.width() - frame.width()) / 2,
            area.y() + (area.height() - frame.height()) / 2);
  }
  if (!setFocus) return;
  // OnInitDialog returned TRUE: the focus goes to the first enabled tab stop.
  for (CWnd* pControl : pDialog->controls) {
    const WindowImpl* c = pControl->m_pImpl;
    if (c == nullptr || !(c->style & WS_TABSTOP) || !c->widget->isEnabled()) continue;
    c->widget->setFocus(Qt::TabFocusReason);
    break;
  }
}

void DestroyWindowImpl(CWnd* pWnd) {
  WindowImpl* pImpl = pWnd->m_pImpl;
  if (pImpl == nullptr) return;
  if (pImpl->isDialog) {
    for (CWnd* pControl : pImpl->controls) {
      if (WindowImpl* c = pControl->m_pImpl) {
        ReleaseHandle(c->hwnd);
        pControl->m_hWnd = nullptr;
        pControl->m_pImpl = nullptr;
        delete c;
      }
      Retired().push_back(pControl);
    }
    pImpl->controls.clear();
    if (pImpl->modalLoop != nullptr) pImpl->modalLoop->exit();
    if (QWidget* w = pImpl->widget) {
      w->hide();
      w->deleteLater();
    }
  } else if (QWidget* w = pImpl->outer) {
    // A control alone: the dialog keeps its entry, windowless, until it goes itself.
    w->hide();
    w->deleteLater();
  }
  ReleaseHandle(pImpl->hwnd);
  pWnd->m_hWnd = nullptr;
  pWnd->m_pImpl = nullptr;
  delete pImpl;
}

void ApplyText(WindowImpl* pImpl) {
  const QString text = FromSystem(pImpl->text);
  pImpl->textDirty = false;
  if (pImpl->isDialog) {
    if (pImpl->widget != nullptr) pImpl->widget->setWindowTitle(text);
    return;
  }
  QWidget* pWidget = pImpl->widget;
  if (pWidget == nullptr) return;
  switch (pImpl->kind) {
    case ControlKind::GroupBox:
      static_cast<QGroupBox*>(pWidget)->setTitle(text);
      break;
    case ControlKind::RadioButton:
    case ControlKind::PushButton: {
      auto* pButton = static_cast<QAbstractButton*>(pWidget);
      pButton->setText(text);
      if (qobject_cast<QPushButton*>(pButton) != nullptr) {
        pButton->setFont(FitFont(pImpl->Dialog()->font, text, ButtonTextRoom(pButton)));
      }
      break;
    }
    case ControlKind::Edit:
      if (auto* pEdit = qobject_cast<QPlainTextEdit*>(pWidget)) {
        pEdit->setPlainText(EditTextFromSystem(pImpl->text.c_str()));
      } else if (auto* pLine = qobject_cast<QLineEdit*>(pWidget)) {
        pLine->setText(text);
      }
      break;
    case ControlKind::Static: {
      auto* pLabel = static_cast<QLabel*>(pWidget);
      if (pLabel->text() == text) break;
      pLabel->setText(text);
      if (!pLabel->wordWrap()) {
        pLabel->setFont(FitFont(pImpl->Dialog()->font, text, pLabel->contentsRect().size()));
      }
      break;
    }
    case ControlKind::Progress:
      break;
  }
}

void ApplyProgress(WindowImpl* pImpl) {
  pImpl->posDirty = false;
  auto* pBar = qobject_cast<QProgressBar*>(pImpl->widget);
  if (pBar == nullptr) return;
  // By itself QProgressBar repaints only once the bar has grown by a whole chunk of its
  // style (9 pixels), a few times a second on a long program. Here every position the
  // pump brings is painted: updates are held while the values change, and turning them
  // back on asks for one paint, which the same pump makes.
  const bool bUpdates = pBar->updatesEnabled();
  pBar->setUpdatesEnabled(false);
  // An empty range shows an empty bar, as on the original; Qt would animate a busy bar.
  if (pImpl->lower < pImpl->upper) {
    pBar->setRange(pImpl->lower, pImpl->upper);
    pBar->setValue(pImpl->pos);
  } else {
    pBar->setRange(0, 1);
    pBar->setValue(0);
  }
  pBar->setUpdatesEnabled(bUpdates);
}

}  // namespace ui::detail

// ---------------------------------------------------------------------------------
// CDialog.

CDialog::CDialog(UINT nIDTemplate, CWnd* pParentWnd)
    : m_nIDTemplate(nIDTemplate), m_pParentWnd(pParentWnd) {}

CDialog::~CDialog() { CDialog::DestroyWindow(); }

BEGIN_MESSAGE_MAP(CDialog, CWnd)
  ON_COMMAND(IDOK, OnOK)
  ON_COMMAND(IDCANCEL, OnCancel)
END_MESSAGE_MAP()

INT_PTR CDialog::DoModal() {
  if (m_pImpl != nullptr || !BuildDialog(this, m_nIDTemplate, m_pParentWnd)) return -1;
  const HWND hDialog = m_hWnd;
  m_nModalResult = -1;
  const BOOL bSetFocus = OnInitDialog();
  WindowImpl* pImpl = LookupImpl(hDialog);
  if (pImpl != nullptr && !pImpl->ended) {
    if (m_pParentWnd != nullptr) pImpl->widget->setWindowModality(Qt::WindowModal);
    ShowDialog(pImpl, bSetFocus != FALSE);
    QEventLoop loop;
    pImpl->modalLoop = &loop;
    loop.exec(QEventLoop::DialogExec);
    if ((pImpl = LookupImpl(hDialog)) != nullptr) {
      pImpl->modalLoop = nullptr;
      pImpl->widget->hide();
    }
  }
  // Virtual: the application's override (which closes the board) runs here.
  DestroyWindow();
  return m_nModalResult;
}

BOOL CDialog::Create(UINT nIDTemplate, CWnd* pParentWnd) {
  if (m_pImpl != nullptr) return FALSE;
  m_nIDTemplate = nIDTemplate;
  m_pParentWnd = pParentWnd;
  if (!BuildDialog(this, nIDTemplate, pParentWnd)) return FALSE;
  const HWND hDialog = m_hWnd;
  m_nModalResult = -1;
  const BOOL bSetFocus = OnInitDialog();
  WindowImpl* pImpl = LookupImpl(hDialog);
  if (pImpl != nullptr && !pImpl->ended) ShowDialog(pImpl, bSetFocus != FALSE);
  return TRUE;
}

void CDialog::EndDialog(int nResult) {
  m_nModalResult = nResult;
  if (m_pImpl == nullptr) return;
  m_pImpl->ended = true;
  if (m_pImpl->modalLoop != nullptr) {
    m_pImpl->modalLoop->exit();
  } else if (m_pImpl->widget != nullptr) {
    m_pImpl->widget->hide();  // modeless: the window goes out of sight, DestroyWindow ends it
  }
}

BOOL CDialog::OnInitDialog() {
  CDataExchange dx;
  DoDataExchange(&dx);
  return TRUE;
}

BOOL CDialog::DestroyWindow() { return CWnd::DestroyWindow(); }

void CDialog::OnOK() { EndDialog(IDOK); }

void CDialog::OnCancel() { EndDialog(IDCANCEL); }
