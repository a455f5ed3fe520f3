// The pieces every dialog is built from: its column of contents, buttons in the two styles and
// their rows, labels, the look of a disabled button, and lists and menus that shorten long names
// in the middle.
#pragma once

#include <QComboBox>
#include <QLabel>
#include <QString>
#include <QStyledItemDelegate>
#include <initializer_list>
#include <string>

class QAbstractItemView;
class QFontMetrics;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QVBoxLayout;
class QWidget;

namespace ferntide::ui {

inline QString q(const std::string& text) { return QString::fromStdString(text); }

// Filled (the theme's button style) for the answer that accepts or acknowledges, outlined
// (transparent with a 1 px border) for the answer that declines.
enum class ButtonStyle { filled, outlined };

// A button named `name`. It never becomes its dialog's default button by taking the focus:
// Return acts only through the button a dialog makes its default.
QPushButton* make_button(const QString& text, const char* name, ButtonStyle style,
                         QWidget* parent);

// The window's contents stacked from top to bottom, `edge` px from every side, with no
// spacing but what the dialog adds.
QVBoxLayout* column_layout(QWidget* window, int edge);

// `right` stands at the right edge in the order given, 8 px apart; `left`, when given, at the
// left edge.
QHBoxLayout* button_row(std::initializer_list<QPushButton*> right, QPushButton* left = nullptr);

// A single line of plain text, left-aligned.
QLabel* plain_label(const QString& text, const char* name, QWidget* parent);

// Plain text left-justified and wrapped at `wrap_width` px inside a column `column_width` px wide.
QLabel* wrapped_label(const QString& text, const char* name, int column_width, int wrap_width,
                      QWidget* parent);

// A disabled button must not look like one that can be pressed: the theme's button style
// keeps its fill and text colour otherwise. Its text stays readable, 4.5:1 on its grey fill.
void style_disabled_buttons(QWidget& window);

// `name` unchanged when it is at most `width` px wide; otherwise shortened in the middle. A
// short extension is always kept whole, so a model and its twin of another kind
// ("… For Construction.ifc", "… For Construction.rdb") still tell apart.
QString elide_name(const QString& name, const QFontMetrics& metrics, int width);

// Rows whose text elide_name() fits into the room the row has; the full text belongs in the
// row's tooltip.
class NameDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

  // The text that the row at `index` of `view` shows at the view's present size.
  QString shown_text(const QAbstractItemView& view, const QModelIndex& index) const;

  // Rows of normal height for the font (a menu's list would otherwise get the text's height
  // alone).
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

 protected:
  void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;
};

// A single line of plain text that a text too wide for it shows shortened at the end with "…",
// the whole text in its tooltip; it never asks for the width of its text.
class ElidedLabel : public QLabel {
 public:
  ElidedLabel(const QString& text, const char* name, QWidget* parent);
  void setText(const QString& text);
  // What the label shows at its present width.
  QString shown_text() const;
  QSize minimumSizeHint() const override;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// A menu whose face shortens a long choice with elide_name() instead of cutting its end, and
// whose width never follows its longest choice. Its list rows do the same where the list is
// narrower than a choice.
class NameComboBox : public QComboBox {
 public:
  explicit NameComboBox(QWidget* parent);

  // The text the face shows at the present size.
  QString shown_text() const;

  // The list opens no wider than the screen's work area, and inside it.
  void showPopup() override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QRect text_rect(const QStyleOptionComboBox& option) const;
};

}  // namespace ferntide::ui
