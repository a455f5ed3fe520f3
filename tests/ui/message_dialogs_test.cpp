// The prompt, the question and the alert driven through real widgets: every way of
// answering, the window's geometry, and dialogs nested inside each other.
#include "ui/message_dialogs.h"

#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QScreen>
#include <QTest>
#include <QWindow>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dialog_driver.h"
#include "ui/gui_root.h"

namespace ferntide::ui {
namespace {

using testing::when_shown;

// Finds a push button by object name; when none matches, it records a nonfatal failure naming the
// button and returns null to the caller, so the test goes on.
QPushButton* button(QWidget& dialog, const char* name) {
  auto* b = dialog.findChild<QPushButton*>(QString::fromLatin1(name));
  EXPECT_NE(b, nullptr) << name;
  return b;
}

// One way of answering the filename prompt: the default text it opens with, the action done on the
// shown dialog, and what prompt_for_filename must then return, where nullopt means no name was
// given.
struct PromptCase {
  const char* name;
  std::string default_text;
  std::function<void(FilenamePrompt&)> answer;
  std::optional<std::string> expected;
};

TEST(FilenamePromptTest, ReturnsTheTrimmedTextOrNoneForEveryWayOfClosing) {
  ensure_tk_app();
  const auto click = [](const char* name) {
    return [name](FilenamePrompt& d) { QTest::mouseClick(button(d, name), Qt::LeftButton); };
  };
  const auto key = [](Qt::Key k) {
    return [k](FilenamePrompt& d) { QTest::keyClick(d.entry, k); };
  };
  // Return and keypad Enter keep the selected default, typing replaces it because it starts
  // selected, blanks around the text are trimmed, including an ideographic space and a no-break
  // space, and empty or all-blank text gives nullopt just as Cancel, Escape and closing the window
  // do.
  const PromptCase cases[] = {
      {"Return at once keeps the default", "model.ifc", key(Qt::Key_Return), "model.ifc"},
      {"keypad Enter", "model.ifc", key(Qt::Key_Enter), "model.ifc"},
      {"OK", "model.ifc", click("ok"), "model.ifc"},
      {"typing replaces the selected default", "model.ifc",
       [](FilenamePrompt& d) {
         QTest::keyClicks(d.entry, "tower.ifc");
         QTest::keyClick(d.entry, Qt::Key_Return);
       },
       "tower.ifc"},
      {"blanks around the text are stripped", "  a.ifc  ", click("ok"), "a.ifc"},
      {"Unicode blanks are stripped too", "\u3000a.ifc\u00a0", key(Qt::Key_Return), "a.ifc"},
      {"empty text", "", click("ok"), std::nullopt},
      {"all-blank text", "   ", key(Qt::Key_Return), std::nullopt},
      {"Cancel", "model.ifc", click("cancel"), std::nullopt},
      {"Escape", "model.ifc", key(Qt::Key_Escape), std::nullopt},
      {"close button", "model.ifc", [](FilenamePrompt& d) { d.close(); }, std::nullopt},
  };
  for (const PromptCase& c : cases) {
    SCOPED_TRACE(c.name);
    bool ran = false;
    // The callback is armed before prompt_for_filename is called and acts on the dialog while that
    // call waits for an answer; `ran` shows it ran at all, since otherwise none of the checks
    // inside it would have happened.
    when_shown<FilenamePrompt>([&](FilenamePrompt& d) {
      ran = true;
      EXPECT_EQ(d.windowTitle(), "Save model");
      EXPECT_EQ(d.findChild<QLabel*>("label")->text(), "File name:");
      EXPECT_EQ(d.entry->selectedText(), d.entry->text()) << "the default starts selected";
      EXPECT_EQ(QApplication::activeModalWidget(), &d) << "the dialog holds the input grab";
      c.answer(d);
    });
    // The call returns only once the callback has answered, so the result is compared here and the
    // modal grab must be gone afterwards.
    EXPECT_EQ(prompt_for_filename("Save model", "File name:", c.default_text), c.expected);
    EXPECT_TRUE(ran);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr) << "the grab ends with the dialog";
  }
}

// The prompt is built directly rather than through prompt_for_filename, so its geometry and
// buttons are checked with no modal loop; equal minimum and maximum sizes mean it cannot be
// resized.
TEST(FilenamePromptTest, HasAFixedSizeWithCancelBeforeOk) {
  ensure_tk_app();
  FilenamePrompt prompt("Save", "Name:", "x.ifc");
  EXPECT_EQ(prompt.size(), QSize(440, 170));
  EXPECT_EQ(prompt.minimumSize(), prompt.maximumSize()) << "not resizable";
  EXPECT_EQ(button(prompt, "cancel")->text(), "Cancel");
  EXPECT_EQ(button(prompt, "ok")->text(), "OK");
  EXPECT_EQ(button(prompt, "cancel")->property("variant").toString(), "outlined");
  EXPECT_FALSE(button(prompt, "ok")->property("variant").isValid()) << "OK is filled";
  prompt.center_on_screen();
  prompt.show();
  EXPECT_LT(button(prompt, "cancel")->x(), button(prompt, "ok")->x());
  // The OK button's right edge must lie past 440 minus 20 minus 4, that is past 416, so the
  // buttons sit against the right margin.
  EXPECT_GT(button(prompt, "ok")->geometry().right(), 440 - 20 - 4) << "buttons at the right";
  // Rejecting closes the prompt without an answer and leaves it hidden.
  prompt.reject();
  EXPECT_TRUE(prompt.isHidden());
}

// One way of answering the question, with the value confirm must return for it.
struct ConfirmCase {
  const char* name;
  std::function<void(ConfirmDialog&)> answer;
  bool expected;
};

TEST(ConfirmTest, TrueOnlyForYesOrReturn) {
  ensure_tk_app();
  // Return counts as Yes even when sent to the No button, Space counts as Yes where the focus
  // starts, and No, Escape and the close button all give false.
  const ConfirmCase cases[] = {
      {"Yes", [](ConfirmDialog& d) { QTest::mouseClick(button(d, "yes"), Qt::LeftButton); }, true},
      {"Return, even with the focus on No",
       [](ConfirmDialog& d) { QTest::keyClick(button(d, "no"), Qt::Key_Return); }, true},
      {"No", [](ConfirmDialog& d) { QTest::mouseClick(button(d, "no"), Qt::LeftButton); }, false},
      // The focus starts on "Yes", the default button that Return answers, so Space where the
      // focus ring is answers as Return does.
      {"Space where the focus starts",
       [](ConfirmDialog& d) {
         QWidget* focus = d.focusWidget();
         EXPECT_EQ(focus, button(d, "yes"));
         EXPECT_TRUE(button(d, "yes")->isDefault()) << "drawn as the default";
         // Space goes to the focus widget, or to the dialog itself when nothing has focus; if it
         // left the dialog open, closing it lets confirm return rather than wait forever, and that
         // answer is false, so the case then fails instead of hanging.
         QTest::keyClick(focus != nullptr ? focus : &d, Qt::Key_Space);
         if (!d.closed()) d.close();
       },
       true},
      {"Escape", [](ConfirmDialog& d) { QTest::keyClick(&d, Qt::Key_Escape); }, false},
      {"close button", [](ConfirmDialog& d) { d.close(); }, false},
  };
  for (const ConfirmCase& c : cases) {
    SCOPED_TRACE(c.name);
    bool ran = false;
    when_shown<ConfirmDialog>([&](ConfirmDialog& d) {
      ran = true;
      EXPECT_EQ(d.windowTitle(), "Sign Out");
      EXPECT_EQ(d.findChild<QLabel*>("message")->text(), "Delete the stored sign-in?");
      EXPECT_EQ(d.size(), QSize(440, 180));
      c.answer(d);
    });
    // confirm stays in its modal loop while the callback answers, so its result is only read after
    // the dialog has closed.
    EXPECT_EQ(confirm("Sign Out", "Delete the stored sign-in?"), c.expected);
    EXPECT_TRUE(ran);
  }
}

TEST(ShowErrorTest, ReturnsForEveryWayOfClosingEvenWithAnOverlongMessage) {
  ensure_tk_app();
  // A raw service error: one unbreakable token and many words.
  std::string long_message = std::string(2000, 'x');
  // The long message is 2000 x characters followed by 300 copies of " word", 3500 characters in
  // all.
  for (int i = 0; i < 300; ++i) long_message += " word";
  const std::function<void(AlertDialog&)> answers[] = {
      [](AlertDialog& d) { QTest::mouseClick(button(d, "ok"), Qt::LeftButton); },
      [](AlertDialog& d) { QTest::keyClick(&d, Qt::Key_Return); },
      [](AlertDialog& d) { QTest::keyClick(&d, Qt::Key_Escape); },
      [](AlertDialog& d) { d.close(); },
  };
  // Two messages times four answers make eight runs; message() must hand back the text byte for
  // byte, and the window keeps its 440 by 180 size for both.
  for (const std::string& message : {std::string("HTTP 500"), long_message}) {
    for (const auto& answer : answers) {
      bool ran = false;
      when_shown<AlertDialog>([&](AlertDialog& d) {
        ran = true;
        EXPECT_EQ(d.windowTitle(), "Sign In Failed");
        EXPECT_EQ(d.message().toStdString(), message);
        EXPECT_EQ(d.size(), QSize(440, 180)) << "the window does not grow with the message";
        EXPECT_TRUE(button(d, "ok")->isVisible());
        answer(d);
      });
      show_error("Sign In Failed", message);
      EXPECT_TRUE(ran);
    }
  }
}

// The alert's plain sentence stands alone; the failure's own text is in a box below it that can
// be selected and scrolls inside the fixed window, so its last line is never cut; "Copy Details"
// puts the request, what failed, the message, the service's raw answer and the time on the
// clipboard.
TEST(AlertDialogTest, TheFailuresOwnTextCanBeReadToTheEndSelectedAndCopied) {
  ensure_tk_app();
  const QString sentence = QStringLiteral(
      "Autodesk is busy or unavailable at the moment. Wait a few minutes and try again.");
  // The failure's own text is built long enough to overflow the box, so the scrolling checks below
  // have something to scroll.
  QString own = QStringLiteral("The service could not complete the request");
  for (int i = 0; i < 12; ++i) own += QStringLiteral(" because of reason number %1").arg(i);
  own += QStringLiteral(" LAST-LINE");
  // An empty shown_sentence means the sentence label is hidden; an empty boxed means no details
  // box is made.
  struct Case {
    const char* name;
    QString message;
    QString raw;
    QString shown_sentence;
    QString boxed;  // empty: no box
  };
  const QString raw = QStringLiteral("{\"errors\":[{\"detail\":\"busy\",\"id\":\"urn:x\"}]}");
  // A sentence, a blank line and then text of its own splits into the label and the box; one short
  // paragraph stays in the label with no box; one long paragraph goes wholly into the box with no
  // sentence. Only the first case carries a raw service answer.
  const Case cases[] = {
      {"a sentence and a long text of its own", sentence + "\n\n" + own, raw, sentence, own},
      {"one short paragraph", QStringLiteral("Callback port must be a number."), QString(),
       QStringLiteral("Callback port must be a number."), QString()},
      {"one paragraph too long to stand alone", own, QString(), QString(), own},
  };
  // The request named here heads the copied details; it is set back to empty after the loop.
  set_current_request("push_model_interactive");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AlertDialog d(QStringLiteral("Upload Failed"), c.message, c.raw);
    d.show();
    // Waiting until the window is exposed makes sizes, geometry and visibility real before they
    // are checked.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&d));
    EXPECT_EQ(d.size(), QSize(440, 180)) << "the window does not grow with the message";
    EXPECT_EQ(d.sentence->text(), c.shown_sentence);
    EXPECT_EQ(d.sentence->isVisible(), !c.shown_sentence.isEmpty());
    if (c.boxed.isEmpty()) {
      EXPECT_EQ(d.details_box, nullptr);
    } else {
      ASSERT_NE(d.details_box, nullptr);
      QPlainTextEdit& box = *d.details_box;
      EXPECT_EQ(box.toPlainText(), c.boxed);
      EXPECT_TRUE(box.isReadOnly());
      EXPECT_TRUE(box.textInteractionFlags() & Qt::TextSelectableByMouse);
      EXPECT_TRUE(box.textInteractionFlags() & Qt::TextSelectableByKeyboard);
      EXPECT_TRUE(d.rect().contains(box.geometry())) << "the box stays inside the window";
      // A scroll range above zero, with the box inside the window, shows the long text scrolls
      // within the box instead of making the window grow.
      EXPECT_GT(box.verticalScrollBar()->maximum(), 0) << "the text scrolls inside the box";
      // Scrolled to the end, the last line is shown whole inside the box.
      box.verticalScrollBar()->setValue(box.verticalScrollBar()->maximum());
      QTextCursor end = box.textCursor();
      end.movePosition(QTextCursor::End);
      // After scrolling to the maximum, the cursor rectangle at the very end of the text must fit
      // wholly inside the viewport, so the last line is not clipped.
      const QRect last = box.cursorRect(end);
      EXPECT_TRUE(box.viewport()->rect().contains(last))
          << "last line at " << last.y() << ".." << last.bottom() << " of "
          << box.viewport()->height();
      box.selectAll();
      // QTextCursor::selectedText turns line breaks into paragraph separators, so this equality
      // relies on the boxed texts having no newline.
      EXPECT_EQ(box.textCursor().selectedText(), c.boxed);
    }
    EXPECT_TRUE(d.rect().contains(button(d, "ok")->geometry()));
    EXPECT_TRUE(d.rect().contains(button(d, "copy_details")->geometry()));
    EXPECT_EQ(button(d, "copy_details")->text(), "Copy Details");

    // Clearing the clipboard first makes sure the text read after the click was put there by "Copy
    // Details".
    QGuiApplication::clipboard()->clear();
    QTest::mouseClick(button(d, "copy_details"), Qt::LeftButton);
    const QString copied = QGuiApplication::clipboard()->text();
    EXPECT_EQ(copied, d.copied_details());
    // The expected prefix is the request line, the title as what failed, and the full message,
    // each ending in a newline; the service's answer line is added only when a raw answer was
    // given, and "Time: " follows.
    QString expected = QStringLiteral("Request: push_model_interactive\nWhat failed: Upload Failed\n") +
                       c.message + "\n";
    if (!c.raw.isEmpty()) expected += QStringLiteral("Service's answer: ") + c.raw + "\n";
    ASSERT_TRUE(copied.startsWith(expected + "Time: ")) << copied.toStdString();
    // The six characters of "Time: " are skipped, and the rest must be one UTC timestamp to the
    // second ending in Z with nothing after it, as the anchors demand.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ$"))
                    .match(copied.mid(expected.size() + 6))
                    .hasMatch())
        << copied.mid(expected.size()).toStdString();
    EXPECT_TRUE(d.isVisible()) << "copying leaves the alert open";
    // The focus stays where Return answers: on "OK".
    QTest::keyClick(&d, Qt::Key_Return);
    // Return closes the alert, so the focus is still on OK after the copy button was clicked.
    EXPECT_TRUE(d.closed());
  }
  set_current_request("");
}

// The outer alert's callback arms the inner question's callback and then asks it from inside the
// outer modal loop; Return answers the inner one with true.
TEST(DialogNestingTest, AQuestionInsideAnotherDialogReturnsToIt) {
  ensure_tk_app();
  std::optional<bool> inner;
  when_shown<AlertDialog>([&](AlertDialog& outer) {
    when_shown<ConfirmDialog>([](ConfirmDialog& d) { QTest::keyClick(&d, Qt::Key_Return); });
    inner = confirm("Inner", "Nested?");
    // The outer dialog is still open and modal again once the inner one is gone.
    EXPECT_TRUE(outer.isVisible());
    // Once the inner question is gone, the outer alert must hold the modal grab again; Escape then
    // closes it so show_error returns.
    EXPECT_EQ(QApplication::activeModalWidget(), &outer);
    QTest::keyClick(&outer, Qt::Key_Escape);
  });
  show_error("Outer", "Outer dialog");
  // `inner` is set only if the nested confirm returned, so comparing it to true checks both that
  // it returned and what it answered.
  EXPECT_EQ(inner, std::optional<bool>(true));
}

TEST(BaseDialogTest, CentresOnTheScreenRoundingDownWhenItFits) {
  ensure_tk_app();
  const QSize screen = QGuiApplication::primaryScreen()->geometry().size();
  for (const QSize size : {QSize(301, 181), QSize(300, 180), screen - QSize(1, 1)}) {
    BaseDialog dialog("Centred", size, /*resizable=*/false);
    dialog.center_on_screen();
    // Each axis is floor((screen minus size) / 2); on a 1920 by 1080 screen, 301 by 181 gives
    // (809, 449), and a size one pixel smaller than the screen gives floor(0.5), which is 0.
    const int x = static_cast<int>(std::floor((screen.width() - size.width()) / 2.0));
    const int y = static_cast<int>(std::floor((screen.height() - size.height()) / 2.0));
    EXPECT_EQ(dialog.pos(), QPoint(x, y)) << size.width() << "x" << size.height();
    EXPECT_EQ(dialog.size(), size) << "centring keeps the size";
  }
}

// A message asked while another dialog runs is a dialog of that window, so the window manager
// keeps it above its window and gives it no buttons of a main window; asked from no dialog, it
// belongs to none.
TEST(MessageOwnerTest, AMessageBelongsToTheDialogItIsAskedFrom) {
  ensure_tk_app();
  bool inner_ran = false;
  when_shown<AlertDialog>([&](AlertDialog& outer) {
    // The outer alert is asked from no dialog, so it has no parent widget.
    EXPECT_EQ(outer.parentWidget(), nullptr);
    when_shown<ConfirmDialog>([&](ConfirmDialog& d) {
      inner_ran = true;
      EXPECT_EQ(d.parentWidget(), &outer);
      EXPECT_TRUE(d.isWindow());
      EXPECT_EQ(d.windowType(), Qt::Dialog);
      ASSERT_NE(d.windowHandle(), nullptr);
      // The inner question is a top-level window of type Dialog whose native window is transient
      // for the outer one's, and it carries no minimise or maximise hints.
      EXPECT_EQ(d.windowHandle()->transientParent(), outer.windowHandle());
      EXPECT_FALSE(d.windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
      QTest::keyClick(&d, Qt::Key_Escape);
    });
    // The answer is not needed here, only the ownership checked in the callback; Escape then
    // closes the outer alert.
    confirm("Inner", "Nested?");
    QTest::keyClick(&outer, Qt::Key_Escape);
  });
  show_error("Outer", "Outer dialog");
  EXPECT_TRUE(inner_ran);
}

// The prompt of a save says where the file goes; a long path is shortened in the middle, whole
// in its tooltip, and the prompt answers as without it.
TEST(FilenamePromptTest, ShowsTheFolderItSavesInto) {
  ensure_tk_app();
  struct Case {
    std::vector<std::string> location;
    QString shown;  // empty: only that it is shortened
  };
  // A middle folder of 120 characters makes the path too long to show whole, so that case checks
  // only that it was shortened.
  const std::string long_folder(120, 'F');
  // A short path is shown after "Saves into: " with the folders joined by the single
  // right-pointing angle mark.
  const Case cases[] = {
      {{"Harbour", "Project Files", "Architecture"},
       QStringLiteral("Saves into: Harbour \u203a Project Files \u203a Architecture")},
      {{"Harbour", long_folder, "Architecture"}, QString()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location[1]);
    std::optional<std::string> answered;
    bool seen = false;
    when_shown<FilenamePrompt>([&](FilenamePrompt& d) {
      seen = true;
      ASSERT_NE(d.location_label, nullptr);
      // The tooltip holds the whole path, so ending with the last folder shows that it was not cut
      // there.
      const QString whole = d.location_label->toolTip();
      EXPECT_TRUE(whole.endsWith(QStringLiteral("Architecture"))) << whole.toStdString();
      if (!c.shown.isEmpty()) {
        EXPECT_EQ(d.location_label->text(), c.shown);
      } else {
        EXPECT_TRUE(d.location_label->text().contains(QStringLiteral("\u2026")));
        // A shortened label holds the ellipsis and asks for no more width than the dialog has, so
        // a long path never widens the prompt.
        EXPECT_LE(d.location_label->sizeHint().width(), d.width());
      }
      // The focus stays on the entry despite the extra label, so Return answers with the default
      // name just as the plain prompt does.
      EXPECT_EQ(d.focusWidget(), d.entry);
      QTest::keyClick(d.entry, Qt::Key_Return);
    });
    answered = prompt_for_filename_in("Save Model", "Save model as:", "model.ifc", c.location);
    EXPECT_TRUE(seen);
    EXPECT_EQ(answered, std::optional<std::string>("model.ifc"));
  }
  // A prompt built without a location has no location label at all.
  FilenamePrompt plain(QStringLiteral("Save Model"), QStringLiteral("Save model as:"),
                       QStringLiteral("model.ifc"));
  EXPECT_EQ(plain.location_label, nullptr);
}

}  // namespace
}  // namespace ferntide::ui
