// What a screen reader is told about a control where Qt's own description differs from
// the original platform's: a board button is a push-like auto radio button, one choice
// of its group, where Qt sees a checkable push button and reports a check box.
#include <QAbstractButton>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QVariant>

#include "platform/ui/ui_impl.h"

namespace {

constexpr char kRadioProperty[] = "qvRadioButton";

class RadioButtonAccessible : public QAccessibleWidget {
 public:
  explicit RadioButtonAccessible(QAbstractButton* pButton)
      : QAccessibleWidget(pButton, QAccessible::RadioButton) {}

  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Name && widget()->accessibleName().isEmpty()) return Button()->text();
    return QAccessibleWidget::text(t);
  }
  QAccessible::State state() const override {
    QAccessible::State state = QAccessibleWidget::state();
    state.checkable = true;
    state.checked = Button()->isChecked();
    return state;
  }
  // Pressing it is a click, with everything a click does (the board is opened).
  QStringList actionNames() const override {
    return QStringList{pressAction()} + QAccessibleWidget::actionNames();
  }
  void doAction(const QString& action) override {
    if (action == pressAction()) {
      Button()->click();
      return;
    }
    QAccessibleWidget::doAction(action);
  }

 private:
  QAbstractButton* Button() const { return static_cast<QAbstractButton*>(widget()); }
};

QAccessibleInterface* DescribeControl(const QString& /*className*/, QObject* pObject) {
  if (pObject == nullptr || !pObject->isWidgetType() || !pObject->property(kRadioProperty).toBool())
    return nullptr;
  auto* pButton = qobject_cast<QAbstractButton*>(pObject);
  return pButton != nullptr ? new RadioButtonAccessible(pButton) : nullptr;
}

}  // namespace

namespace ui::detail {

void DescribeAsRadioButton(QAbstractButton* pButton) {
  // Installed before the first button is described: Qt keeps an interface once made.
  static const bool s_installed = [] {
    QAccessible::installFactory(&DescribeControl);
    return true;
  }();
  (void)s_installed;
  pButton->setProperty(kRadioProperty, true);
}

}  // namespace ui::detail
