// The progress window shown while a transfer or a sign-in runs, and the scope
// that opens it for the work and closes it afterwards.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QFont>
#include <QFontMetricsF>
#include <QString>

#include "connector/ui_port.h"
#include "ui/base_dialog.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace ferntide::ui {

class ActivityBar;

// `text` unchanged when it is at most `max_width` pixels wide; otherwise the
// longest head + "…" + tail (head taking the odd character) that fits, trying
// one character less each time, and "…" alone when nothing fits. Lengths count
// code points, so a character is never split. A text is as wide as the sum of
// its characters' advances in the font, the way a line of text is measured
// without kerning; so every candidate is measured by additions alone.
QString elide_middle(const QString& text, int max_width, const QFontMetricsF& metrics);

// The width elide_middle() gives `text`.
qreal text_width(const QString& text, const QFontMetricsF& metrics);

// Never run with exec(): the work goes on while the window shows, and the GUI's events (the
// window's drawing among them) are processed when it opens, on each report and when it closes.
class ProgressDialog : public BaseDialog {
  Q_OBJECT

 public:
  static constexpr int WIDTH = 560;

  struct Options {
    // The font of both text lines; the application's default font when unset.
    std::optional<QFont> text_font;
    // Reports arriving faster than this only update what the next repaint shows;
    // a new message, a change of the bar's mode and 100 % are shown at once.
    std::chrono::milliseconds repaint_interval{30};
    // A Cancel button below the bar (the window grows to hold it). Cancel, Escape and the close
    // button then cancel the work instead of closing the window: the next report throws
    // cancelled_by_user(), and the window stays until the work has stopped and its scope closes.
    bool cancellable = false;
  };

  // How long opening waits at most for the window to be drawn.
  static constexpr std::chrono::milliseconds FIRST_PAINT_WAIT{1000};

  // Builds the window and shows it at once, without the focus or an input grab.
  explicit ProgressDialog(const QString& title = QStringLiteral("Working"));
  ProgressDialog(const QString& title, const Options& options);

  // Shows `message` and `detail` (a blank line when none or empty) and drives the
  // bar: a percent makes it determinate, none makes it indeterminate. `phase` is
  // ignored. Silent once the window has been closed.
  void report(const std::string& phase, const std::string& message, std::optional<int> percent,
              const std::optional<std::string>& detail);

  // Shows the latest report now, even within the repaint interval.
  void flush();
  // Processes the GUI's events (the window's drawing, its Cancel) without a new report; throws
  // as report does.
  void serve();
  // From now on Cancel sets `stop` with cancelled_by_user() at once, and reports do not throw.
  void stop_on_cancel(CallStop* stop) { stop_ = stop; }

  // True once the user has asked to cancel the work (cancellable windows only).
  bool cancel_requested() const { return cancel_requested_; }
  // True once the window has been drawn at least once.
  bool painted() const { return painted_; }

  // Cancel, Escape and the close button of a cancellable window cancel; of another, they close.
  void reject() override;

  // The pixels a text line may take.
  int text_area_width() const;
  QString elide_middle(const QString& text, int max_width) const;

  bool determinate() const { return determinate_; }
  const QFont& text_font() const { return text_font_; }

  QLabel* title_label;
  QLabel* detail_label;
  QProgressBar* bar;
  // Null unless the window is cancellable.
  QPushButton* cancel_button = nullptr;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  struct ElideCache {
    QString text;
    int max_width = -1;
    QString result;
  };

  void show_pending();
  void request_cancel();
  void wait_until_painted();
  const QString& elide_cached(ElideCache& cache, const QString& text, int max_width);

  ActivityBar* activity_;
  QFont text_font_;
  QFontMetricsF metrics_;
  bool determinate_ = false;
  bool cancellable_ = false;
  bool cancel_requested_ = false;
  CallStop* stop_ = nullptr;
  bool painted_ = false;
  // Ends the wait for the first paint; set only while opening waits for it.
  std::function<void()> on_first_paint_;
  std::chrono::steady_clock::duration repaint_interval_;
  std::chrono::steady_clock::time_point last_shown_;

  // The latest report, shown or waiting for the next repaint.
  std::string message_;
  std::optional<int> percent_;
  std::optional<std::string> detail_;
  bool pending_ = false;
  bool shown_any_ = false;
  ElideCache message_cache_;
  ElideCache detail_cache_;
};

// The scope of one progress window: constructing it opens the window, destroying
// it closes the window, also while a failure of the work unwinds through it.
class ProgressContext : public ProgressScope {
 public:
  explicit ProgressContext(std::string message, const ProgressDialog::Options& options = {});
  ProgressContext(std::string message, bool cancellable);
  ~ProgressContext() override;
  ProgressContext(const ProgressContext&) = delete;
  ProgressContext& operator=(const ProgressContext&) = delete;

  void report(const std::string& phase, const std::string& message, std::optional<int> percent,
              std::optional<std::string> detail) override;
  void serve() override;
  void stop_on_cancel(CallStop* stop) override;

  // The open window; null once the scope has been left.
  ProgressDialog* dialog() const { return dialog_.get(); }

  const std::string message;

 private:
  std::unique_ptr<ProgressDialog> dialog_;
};

std::unique_ptr<ProgressContext> progress_dialog(const std::string& message);
// The window of a download or upload, with its Cancel button.
std::unique_ptr<ProgressContext> transfer_dialog(const std::string& message);

}  // namespace ferntide::ui
