// The progress window: middle elision, the bar's modes, the fixed geometry, the
// repaint throttle, and the scope's closing on success, on failure and after the
// user closed the window.
#include "ui/progress_dialog.h"

#include <QApplication>
#include <QFontDatabase>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "ui/gui_root.h"
#include "ui/qt_ui.h"

// Readable failure messages for Qt strings.
inline void PrintTo(const QString& text, std::ostream* os) {
  *os << '"' << text.toStdString() << '"';
}

namespace ferntide::ui {
namespace {

using namespace std::chrono_literals;

// The single-character ellipsis that middle elision inserts; the fixture checks it is one cell
// wide.
const QString kEllipsis = QStringLiteral("\u2026");

// A monospace font in which every character of the tests, "…" included, has the
// same width `cell`.
class MonospaceTest : public ::testing::Test {
 protected:
  // Picks a 16-pixel monospace font and takes the advance of 'a' as one cell; the fixture fails if
  // "abcdefgh" is not eight cells or the ellipsis is not one, since every elision case gives its
  // limit in cells.
  void SetUp() override {
    ensure_tk_app();
    font_ = QFont(QStringLiteral("DejaVu Sans Mono"));
    font_.setPixelSize(16);
    font_.setStyleHint(QFont::Monospace);
    // Whole-pixel advances, so that a text is exactly its length in cells wide.
    font_.setHintingPreference(QFont::PreferFullHinting);
    const QFontMetricsF m(font_);
    cell_ = static_cast<int>(m.horizontalAdvance(QLatin1Char('a')));
    ASSERT_GT(cell_, 0);
    for (const QString& s : {QStringLiteral("abcdefgh"), kEllipsis}) {
      ASSERT_EQ(text_width(s, m), cell_ * s.size()) << "the test font is not monospace";
    }
  }

  // Pairs the test font with a repaint interval; the default of zero lets each report show at
  // once.
  ProgressDialog::Options options(std::chrono::milliseconds interval = 0ms) const {
    return {font_, interval};
  }

  QFont font_;
  int cell_ = 0;
};

TEST_F(MonospaceTest, ElidesInTheMiddleAsInTheWorkedExample) {
  const QFontMetricsF m(font_);
  struct Case {
    QString text;
    int cells;  // the limit, in character widths
    QString expected;
  };
  // In "abcdefgh" at 6 cells, keeping 5 characters gives a head of 3 and a tail of 2, so "abc…gh"
  // is exactly 6 cells; at 4 cells, keeping 3 gives "ab…h"; at 2 cells, keeping 1 leaves no tail.
  const Case cases[] = {
      {"abcdefgh", 6, "abc…gh"},    // abcd…fgh and abc…fgh are too wide
      {"abcdefgh", 5, "ab…gh"},     //
      {"abcdefgh", 4, "ab…h"},      // the head takes the odd character
      {"abcdefgh", 2, "a…"},        // no tail
      {"abcdefgh", 8, "abcdefgh"},  // exactly fits: unchanged, no "…"
      {"abc", 6, "abc"},
      {"", 0, ""},     // the empty text always fits
      {"a", 0, "…"},   // one character that does not fit
      {"ab", 1, "…"},  // even "a…" is too wide
      {"abcdefgh", 0, "…"},
  };
  // Widths are the cell count times the measured cell; the check below, at one pixel under six
  // cells, makes "abc…ef" too wide and keeps four characters.
  for (const Case& c : cases) {
    EXPECT_EQ(elide_middle(c.text, c.cells * cell_, m), c.expected)
        << c.text.toStdString() << " in " << c.cells << " cells";
  }
  // One pixel short of a fit is too wide.
  EXPECT_EQ(elide_middle("abcdef", 6 * cell_ - 1, m), "ab…ef");
}

// The elision as written: build each candidate, longest first, and measure it.
QString elide_by_measuring_each_candidate(const QString& text, int max_width,
                                          const QFontMetricsF& m) {
  // A text that fits is returned unchanged, with no ellipsis.
  if (text_width(text, m) <= max_width) return text;
  // Cutting in code points rather than UTF-16 units means a surrogate pair is never split between
  // the head and the tail.
  const QList<uint> points = text.toUcs4();
  const auto* data = reinterpret_cast<const char32_t*>(points.constData());
  // Tries keeping from one character less than the whole text down to one, the head taking the odd
  // one, and returns the first candidate that fits; if even one character and the ellipsis are too
  // wide, only the ellipsis is left.
  for (qsizetype keep = points.size() - 1; keep >= 1; --keep) {
    const qsizetype head = (keep + 1) / 2, tail = keep - head;
    const QString candidate = QString::fromUcs4(data, head) + kEllipsis +
                              QString::fromUcs4(data + points.size() - tail, tail);
    if (text_width(candidate, m) <= max_width) return candidate;
  }
  return kEllipsis;
}

// elide_middle must match the reference in the application's proportional font at every width from
// 0 to 518 pixels in steps of 7, over texts that mix scripts, narrow and wide letters, and
// characters outside the basic plane.
TEST(ElideMiddleTest, EqualsMeasuringEveryCandidateInAProportionalFont) {
  ensure_tk_app();
  const QFontMetricsF m(QApplication::font());
  const QString texts[] = {
      "Downloading Tower-A_Structural_Coordination_Model_Level_01_to_Level_42.ifc (2/3)",
      "iiiiiiiiiiWWWWWWWWWWiiiiiiiiiiWWWWWWWWWW",
      "Uploading été 日本語 مرحبا plan.ifc",
      QString::fromUcs4(U"🏗 crane 𝐀𝐁 model.ifc"),
      "45%, 4.5 MB / 10.0 MB",
  };
  for (const QString& text : texts) {
    for (int width = 0; width <= 520; width += 7) {
      EXPECT_EQ(elide_middle(text, width, m), elide_by_measuring_each_candidate(text, width, m))
          << text.toStdString() << " in " << width << " px";
    }
  }
}

TEST_F(MonospaceTest, NeverSplitsACharacterOutsideTheBasicPlane) {
  const QFontMetricsF m(font_);
  QString text;
  // The text is forty pairs of a letter outside the basic plane and an "x", so any cut position
  // could land inside a surrogate pair.
  for (int i = 0; i < 40; ++i) text += QString::fromUcs4(U"\U0001D400x");
  for (int width : {10, 60, 200}) {
    const QString result = elide_middle(text, width, m);
    EXPECT_TRUE(result.isValidUtf16()) << width;
    EXPECT_TRUE(result.contains(kEllipsis));
  }
}

// The dialog is visible as soon as it is built, with no exec call and no modal grab.
TEST_F(MonospaceTest, OpensWithFixedGeometryAndTheWaitingTexts) {
  ProgressDialog dialog("Downloading models", options());
  EXPECT_TRUE(dialog.isVisible());
  EXPECT_EQ(dialog.windowTitle(), "Downloading models");
  EXPECT_EQ(dialog.title_label->text(), "Working…");
  EXPECT_EQ(dialog.detail_label->text(), " ");
  EXPECT_EQ(dialog.bar->maximum(), 0) << "indeterminate";
  EXPECT_FALSE(dialog.determinate());
  EXPECT_EQ(dialog.width(), ProgressDialog::WIDTH);
  EXPECT_EQ(dialog.minimumSize(), dialog.maximumSize());
  // 560 less the frame's 20 px and the line's 16 px on each side, less 6.
  EXPECT_EQ(dialog.title_label->width(), 488);
  EXPECT_EQ(dialog.text_area_width(), 482);
  EXPECT_LT(dialog.height(), 160) << "the height is what the contents ask for";
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr) << "no input grab";

  // The size is recorded before a report with a 300-character name and a 200-character detail; an
  // equal size afterwards shows long texts are elided rather than stretching the window.
  const QSize before = dialog.size();
  const std::string long_name = "Downloading " + std::string(300, 'n') + ".ifc (2/3)";
  dialog.report("download", long_name, 45, std::string(200, 'd'));
  EXPECT_EQ(dialog.size(), before);
  const QString shown = dialog.title_label->text();
  EXPECT_TRUE(shown.startsWith("Downloading nnn"));
  EXPECT_TRUE(shown.endsWith("n.ifc (2/3)"));
  EXPECT_TRUE(shown.contains(kEllipsis));
  EXPECT_LE(text_width(shown, QFontMetricsF(font_)), 482);
  // The shown title must be exactly the dialog's own elision of the name at the 482-pixel text
  // width.
  EXPECT_EQ(shown, dialog.elide_middle(QString::fromStdString(long_name), 482));
}

TEST_F(MonospaceTest, ReportShowsTextsAndSwitchesTheBarMode) {
  ProgressDialog dialog("Working", options());
  struct Step {
    std::optional<int> percent;
    std::optional<std::string> detail;
    bool determinate;
    int value;  // the bar's value when determinate
    QString detail_shown;
  };
  // Each step starts from the state the previous one left: a percent switches the bar to a 0 to
  // 100 range, no percent turns it back to a range of 0, values are clamped so 250 shows as 100
  // and -10 as 0, and an empty detail shows as a single space.
  const Step steps[] = {
      {std::nullopt, std::nullopt, false, 0, " "},  // untouched while indeterminate
      {40, "40%, 4.0 MB / 10.0 MB", true, 40, "40%, 4.0 MB / 10.0 MB"},
      {std::nullopt, "2.0 KB", false, 0, "2.0 KB"},
      {60, "", true, 60, " "},
      {0, std::nullopt, true, 0, " "},
      {100, std::nullopt, true, 100, " "},
      {250, std::nullopt, true, 100, " "},
      {-10, std::nullopt, true, 0, " "},
  };
  int i = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(i++);
    dialog.report("download", "Downloading plan.ifc", s.percent, s.detail);
    EXPECT_EQ(dialog.title_label->text(), "Downloading plan.ifc");
    EXPECT_EQ(dialog.detail_label->text(), s.detail_shown);
    EXPECT_EQ(dialog.determinate(), s.determinate);
    if (s.determinate) {
      EXPECT_EQ(dialog.bar->maximum(), 100);
      EXPECT_EQ(dialog.bar->value(), s.value);
    } else {
      EXPECT_EQ(dialog.bar->maximum(), 0) << "animated, without a level";
    }
  }
}

TEST_F(MonospaceTest, FastReportsWaitForTheNextRepaintButModeChangesDoNot) {
  // With an interval of one hour, no timed repaint can happen during the test, so only reports
  // shown at once or on flush change the labels.
  ProgressDialog dialog("Working", options(1h));
  dialog.report("download", "Downloading a.ifc", 10, "10%");
  EXPECT_EQ(dialog.bar->value(), 10);
  dialog.report("download", "Downloading a.ifc", 20, "20%");
  EXPECT_EQ(dialog.bar->value(), 10) << "within the repaint interval";
  EXPECT_EQ(dialog.detail_label->text(), "10%");
  // Dropping the percent changes the mode, so this report, detail included, is shown at once.
  dialog.report("download", "Downloading a.ifc", std::nullopt, "2.0 KB");
  EXPECT_FALSE(dialog.determinate()) << "a change of mode is shown at once";
  EXPECT_EQ(dialog.detail_label->text(), "2.0 KB");
  dialog.report("download", "Downloading b.ifc", std::nullopt, "4.0 KB");
  EXPECT_EQ(dialog.title_label->text(), "Downloading b.ifc") << "a new message is shown at once";
  dialog.report("download", "Downloading b.ifc", std::nullopt, "6.0 KB");
  // Same title and same mode, so the 6.0 KB report waits and the detail still reads 4.0 KB.
  EXPECT_EQ(dialog.detail_label->text(), "4.0 KB");
  dialog.flush();
  EXPECT_EQ(dialog.detail_label->text(), "6.0 KB") << "the latest report is shown on flush";
  dialog.report("download", "Downloading b.ifc", 50, "50%");
  // The 50 percent report is held back, but 100 percent is shown at once.
  dialog.report("download", "Downloading b.ifc", 100, "100%");
  EXPECT_EQ(dialog.bar->value(), 100) << "completion is shown at once";
}

TEST(ProgressContextTest, OpensTitledWindowAndClosesItWhenLeft) {
  ensure_tk_app();
  QtUi ui;
  QPointer<ProgressDialog> window;
  {
    // The scope is cast to ProgressContext to reach its dialog; the QPointer turns null when the
    // dialog is destroyed, which shows after the block whether leaving the scope deleted it.
    auto scope = ui.progress_dialog("Uploading model");
    auto* context = dynamic_cast<ProgressContext*>(scope.get());
    ASSERT_NE(context, nullptr);
    window = context->dialog();
    ASSERT_FALSE(window.isNull());
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->windowTitle(), "Uploading model");
    // The reporter takes the same four arguments as report and updates the window at once here,
    // since the default repaint interval applies.
    scope->reporter()("upload", "Uploading tower.ifc", 45, "45%, 4.5 MB / 10.0 MB");
    EXPECT_EQ(window->title_label->text(), "Uploading tower.ifc");
    EXPECT_EQ(window->detail_label->text(), "45%, 4.5 MB / 10.0 MB");
    EXPECT_EQ(window->bar->value(), 45);
  }
  EXPECT_TRUE(window.isNull()) << "leaving the scope destroys the window";
}

// Once the user has closed the window, reports keep arriving but neither show it again nor change
// its labels, so the title stays at the last one shown before closing.
TEST(ProgressContextTest, ReportsAfterTheUserClosedTheWindowAreSilent) {
  ensure_tk_app();
  ProgressContext context("Downloading models");
  ProgressDialog* dialog = context.dialog();
  context.report("download", "Downloading a.ifc (1/2)", 10, "10%");
  dialog->close();  // the window's close button
  EXPECT_TRUE(dialog->isHidden());
  for (int p = 20; p <= 100; p += 10) {
    context.report("download", "Downloading a.ifc (1/2)", p, std::to_string(p) + "%");
  }
  context.report("download", "Downloading b.ifc (2/2)", std::nullopt, std::nullopt);
  EXPECT_TRUE(dialog->isHidden()) << "a report does not bring the window back";
  EXPECT_EQ(dialog->title_label->text(), "Downloading a.ifc (1/2)");
}

TEST(ProgressContextTest, AFailureClosesTheWindowBeforeItReachesTheCaller) {
  ensure_tk_app();
  QPointer<ProgressDialog> window;
  try {
    ProgressContext context("Downloading project");
    window = context.dialog();
    context.report("download", "Downloading site.ifcfed", 30, "30%");
    // The context is destroyed while the exception unwinds, before the handler runs, so the window
    // must already be gone inside the catch.
    throw std::runtime_error("HTTP 503");
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "HTTP 503") << "the failure passes through unchanged";
    EXPECT_TRUE(window.isNull()) << "the window is gone when the caller sees the failure";
    for (QWidget* w : QApplication::topLevelWidgets()) {
      EXPECT_FALSE(w->objectName() == "progress_dialog" && w->isVisible());
    }
    // Returning from the handler skips ADD_FAILURE, which is reached only if nothing was thrown or
    // the exception was not caught.
    return;
  }
  ADD_FAILURE() << "the failure was absorbed";
}

}  // namespace
}  // namespace ferntide::ui
