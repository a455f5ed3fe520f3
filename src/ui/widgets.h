// The pieces every dialog is built from: its column of contents, buttons in the two styles and
// their rows, labels, and the look of a disabled button.
#pragma once

#include <QString>
#include <initializer_list>
#include <string>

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
// keeps its fill and text colour otherwise.
void style_disabled_buttons(QWidget& window);

}  // namespace ferntide::ui
