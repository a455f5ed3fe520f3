// The shared buttons, rows, labels and the disabled-button style of the dialogs, and the
// shortening of long names in lists and menus.
#include "ui/widgets.h"

#include <QAbstractItemView>
#include <algorithm>
#include <QApplication>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QStylePainter>
#include <QVBoxLayout>

namespace ferntide::ui {

namespace {

constexpr const char* kDisabledButtons = R"(
QPushButton:disabled { background-color: #3a3d40; border-color: #3a3d40; color: #a9aeb3; }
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

QString elide_name(const QString& name, const QFontMetrics& metrics, int width) {
  if (metrics.horizontalAdvance(name) <= width) return name;
  // Endings such as ".ifcview" are short; a dot far from the end is part of the name.
  constexpr qsizetype kLongestExtension = 12;
  const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
  if (dot > 0 && name.size() - dot > 1 && name.size() - dot <= kLongestExtension) {
    const QString extension = name.mid(dot);
    const int room = width - metrics.horizontalAdvance(extension);
    // Some of the stem besides the ellipsis, or the extension alone would say too little.
    if (room >= metrics.horizontalAdvance(QStringLiteral("ab\u2026"))) {
      return metrics.elidedText(name.left(dot), Qt::ElideMiddle, room) + extension;
    }
  }
  return metrics.elidedText(name, Qt::ElideMiddle, width);
}

void NameDelegate::initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const {
  QStyledItemDelegate::initStyleOption(option, index);
  if (!(option->features & QStyleOptionViewItem::HasDisplay)) return;
  const QWidget* widget = option->widget;
  const QStyle* style = widget != nullptr ? widget->style() : QApplication::style();
  const QRect text = style->subElementRect(QStyle::SE_ItemViewItemText, option, widget);
  // The style keeps this margin on both sides of an item's text.
  const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, widget) + 1;
  const int width = text.width() - 2 * margin;
  // Measuring for a size hint comes without a rectangle: the text stays whole then.
  if (width <= 0) return;
  option->text = elide_name(option->text, QFontMetrics(option->font), width);
}

QString NameDelegate::shown_text(const QAbstractItemView& view, const QModelIndex& index) const {
  QStyleOptionViewItem option;
  option.initFrom(view.viewport());
  option.widget = &view;
  option.font = view.font();
  option.fontMetrics = view.fontMetrics();
  option.rect = view.visualRect(index);
  option.decorationSize = view.iconSize().isValid()
                              ? view.iconSize()
                              : QSize(view.style()->pixelMetric(QStyle::PM_SmallIconSize),
                                      view.style()->pixelMetric(QStyle::PM_SmallIconSize));
  option.textElideMode = view.textElideMode();
  initStyleOption(&option, index);
  return option.text;
}

QSize NameDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
  QSize size = QStyledItemDelegate::sizeHint(option, index);
  size.setHeight(std::max(size.height(), option.fontMetrics.height() + 12));
  return size;
}

ElidedLabel::ElidedLabel(const QString& text, const char* name, QWidget* parent)
    : QLabel(text, parent) {
  setObjectName(QString::fromLatin1(name));
  setTextFormat(Qt::PlainText);
  setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  setToolTip(text);
}

void ElidedLabel::setText(const QString& text) {
  QLabel::setText(text);
  setToolTip(text);
}

QString ElidedLabel::shown_text() const {
  return fontMetrics().elidedText(text(), Qt::ElideRight, contentsRect().width());
}

QSize ElidedLabel::minimumSizeHint() const {
  return QSize(0, fontMetrics().height());
}

QSize ElidedLabel::sizeHint() const {
  return QSize(fontMetrics().horizontalAdvance(text()), fontMetrics().height());
}

void ElidedLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setPen(palette().color(foregroundRole()));
  painter.drawText(contentsRect(), static_cast<int>(alignment()), shown_text());
}

void NameComboBox::showPopup() {
  QComboBox::showPopup();
  QWidget* popup = view()->window();
  const QScreen* on = screen();
  if (popup == nullptr || popup == window() || on == nullptr) return;
  const QRect work = on->availableGeometry();
  QRect placed = popup->geometry();
  if (placed.width() > work.width()) placed.setWidth(work.width());
  if (placed.right() > work.right()) placed.moveRight(work.right());
  if (placed.left() < work.left()) placed.moveLeft(work.left());
  if (placed != popup->geometry()) popup->setGeometry(placed);
}

NameComboBox::NameComboBox(QWidget* parent) : QComboBox(parent) {
  // A long choice must not widen the window beyond the screen.
  setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  setMinimumContentsLength(12);
  setItemDelegate(new NameDelegate(this));
  view()->setTextElideMode(Qt::ElideMiddle);
}

QRect NameComboBox::text_rect(const QStyleOptionComboBox& option) const {
  QRect field = style()->subControlRect(QStyle::CC_ComboBox, &option,
                                        QStyle::SC_ComboBoxEditField, this);
  if (!option.currentIcon.isNull()) field.setLeft(field.left() + option.iconSize.width() + 4);
  // The label is drawn one pixel in from each side of the field.
  return field.adjusted(1, 0, -1, 0);
}

QString NameComboBox::shown_text() const {
  QStyleOptionComboBox option;
  initStyleOption(&option);
  return elide_name(option.currentText, fontMetrics(), text_rect(option).width());
}

void NameComboBox::paintEvent(QPaintEvent*) {
  QStylePainter painter(this);
  painter.setPen(palette().color(QPalette::Text));
  QStyleOptionComboBox option;
  initStyleOption(&option);
  painter.drawComplexControl(QStyle::CC_ComboBox, option);
  option.currentText = elide_name(option.currentText, fontMetrics(), text_rect(option).width());
  painter.drawControl(QStyle::CE_ComboBoxLabel, option);
}

}  // namespace ferntide::ui
