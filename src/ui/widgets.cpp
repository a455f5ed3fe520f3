// The shared buttons, rows, labels and the disabled-button style of the dialogs.
#include "ui/widgets.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace ferntide::ui {

namespace {

constexpr const char* kDisabledButtons = R"(
QPushButton:disabled { background-color: #3a3d40; border-color: #3a3d40; color: #7a7f85; }
QPushButton[variant="outlined"]:disabled { background-color: transparent; border-color: #3a3d40; }
)";

}  // namespace

QPushButton* make_button(const QString& text, const char* name, ButtonStyle style,
                         QWidget* parent) {
  auto* button = new QPushButton(text, parent);
  button->setObjectName(QString::fromLatin1(name));
  // In a dialog a focused button would otherwise take Return for itself.
  button->setAutoDefault(false);
  if (style == ButtonStyle::outlined) button->setProperty("variant", QStringLiteral("outlined"));
  return button;
}

QVBoxLayout* column_layout(QWidget* window, int edge) {
  auto* layout = new QVBoxLayout(window);
  layout->setContentsMargins(edge, edge, edge, edge);
  layout->setSpacing(0);
  return layout;
}

QHBoxLayout* button_row(std::initializer_list<QPushButton*> right, QPushButton* left) {
  auto* row = new QHBoxLayout;
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  if (left != nullptr) row->addWidget(left);
  row->addStretch(1);
  for (QPushButton* button : right) row->addWidget(button);
  return row;
}

QLabel* plain_label(const QString& text, const char* name, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(QString::fromLatin1(name));
  label->setTextFormat(Qt::PlainText);
  label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  return label;
}

QLabel* wrapped_label(const QString& text, const char* name, int column_width, int wrap_width,
                      QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(QString::fromLatin1(name));
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  label->setContentsMargins(0, 0, column_width - wrap_width, 0);
  return label;
}

void style_disabled_buttons(QWidget& window) {
  window.setStyleSheet(QString::fromLatin1(kDisabledButtons));
}

}  // namespace ferntide::ui
