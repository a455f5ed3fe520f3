// The browse dialog's controls as a user finds them: by their names, the way accessibility
// tools and QTest find them, not through members the dialog keeps to itself.
#pragma once

#include <QFrame>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include "ui/browse_dialog.h"
#include "ui/widgets.h"

namespace ferntide::ui {

struct BrowseParts {
  QPushButton* sign_in_button;
  NameComboBox* hub_combo;
  QTreeWidget* projects;
  QLineEdit* filter;
  QTreeWidget* tree;
  ElidedLabel* status;
  QPushButton* cancel_button;
  QPushButton* open_all_button;
  QPushButton* action_button;
  QFrame* projects_frame;
  QFrame* tree_frame;
};

// Every control must be found: a renamed one fails the test here, not as a null pointer later.
inline BrowseParts parts(BrowseDialog& d) {
  auto find = [&d]<class W>(W*, const char* name) {
    // Not every control class declares its own meta-object: the cast checks the type instead.
    W* found = dynamic_cast<W*>(d.findChild<QWidget*>(QString::fromLatin1(name)));
    EXPECT_NE(found, nullptr) << "no control named " << name;
    return found;
  };
  return {find(static_cast<QPushButton*>(nullptr), "sign_in"),
          find(static_cast<NameComboBox*>(nullptr), "hub_combo"),
          find(static_cast<QTreeWidget*>(nullptr), "projects"),
          find(static_cast<QLineEdit*>(nullptr), "filter"),
          find(static_cast<QTreeWidget*>(nullptr), "tree"),
          find(static_cast<ElidedLabel*>(nullptr), "status"),
          find(static_cast<QPushButton*>(nullptr), "cancel"),
          find(static_cast<QPushButton*>(nullptr), "open_all"),
          find(static_cast<QPushButton*>(nullptr), "action"),
          find(static_cast<QFrame*>(nullptr), "projects_frame"),
          find(static_cast<QFrame*>(nullptr), "tree_frame")};
}
inline BrowseParts parts(BrowseDialog* d) { return parts(*d); }
inline BrowseParts parts(const std::unique_ptr<BrowseDialog>& d) { return parts(*d); }

}  // namespace ferntide::ui
