// The GUI root: one application for the process, and the tree-view style that
// every tree view gets from it.
#include "ui/gui_root.h"

#include <QApplication>
#include <QImage>
#include <QStandardItemModel>
#include <QTreeView>

#include <gtest/gtest.h>

namespace ferntide::ui {
namespace {

// Both calls must give back one QApplication object, and the style sheet read before the second
// call must be unchanged after it, so a second call neither builds a new application nor applies
// the style again; the palette's window and highlight colours must match the theme constants, and
// quitting on the last window closed must be off.
TEST(GuiRootTest, SecondCallReturnsTheSameRootUnchanged) {
  QApplication& first = ensure_tk_app();
  const QString sheet = first.styleSheet();
  QApplication& second = ensure_tk_app();
  EXPECT_EQ(&first, &second);
  EXPECT_EQ(second.styleSheet(), sheet) << "the style is not applied twice";
  EXPECT_EQ(first.palette().color(QPalette::Window), QColor(theme::WINDOW)) << "dark";
  EXPECT_EQ(first.palette().color(QPalette::Highlight), QColor(theme::ACCENT)) << "blue";
  EXPECT_FALSE(QApplication::quitOnLastWindowClosed());
}

// With the header hidden and rows 26 pixels tall, the second row's top lands at 26, because
// nothing sits above the first row.
TEST(GuiRootTest, TreeViewsGetDarkRowsOf26PixelsAndABlueSelection) {
  ensure_tk_app();
  QStandardItemModel model;
  model.appendRow(new QStandardItem("Project A"));
  model.appendRow(new QStandardItem("Project B"));
  QTreeView view;
  view.setObjectName("tree");
  view.setHeaderHidden(true);
  view.setModel(&model);
  view.resize(300, 200);
  view.selectionModel()->select(model.index(1, 0), QItemSelectionModel::Select);
  view.show();
  EXPECT_EQ(view.sizeHintForRow(0), 26);
  EXPECT_EQ(view.visualRect(model.index(1, 0)).top(), 26);

  // The grabbed image is sampled at three points: the bottom-left corner and a pixel two in from
  // the right edge must show the field colour, and a point four pixels inside the viewport's right
  // edge, at the selected row's centre, must show the selection colour.
  const QImage image = view.grab().toImage();
  // No frame: the field colour reaches the widget's very edge.
  EXPECT_EQ(image.pixelColor(0, image.height() - 1), QColor("#2b2b2b"));
  EXPECT_EQ(image.pixelColor(image.width() - 2, 100), QColor("#2b2b2b"));
  const QRect selected = view.visualRect(model.index(1, 0));
  EXPECT_EQ(image.pixelColor(view.viewport()->width() - 4, selected.center().y()),
            QColor("#1f6aa5"));
}

}  // namespace
}  // namespace ferntide::ui
