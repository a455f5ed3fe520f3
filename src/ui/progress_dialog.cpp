// The fixed-size progress window: two single-line texts shortened in the middle
// and a bar that is indeterminate until a percent is known.
#include "ui/progress_dialog.h"

#include <QApplication>
#include <QCloseEvent>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPushButton>
#include <QFrame>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <vector>

#include "ui/gui_root.h"
#include "ui/widgets.h"

namespace ferntide::ui {

// A slim bar in the theme's colours. Without a level it shows a segment that
// slides to and fro; its timer only fires while GUI events are processed, which
// the window does on each report.
class ActivityBar : public QProgressBar {
 public:
  explicit ActivityBar(QWidget* parent) : QProgressBar(parent) {
    setTextVisible(false);
    setFixedHeight(8);
    timer_.setInterval(30);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] { update(); });
    set_indeterminate(true);
  }

  void set_indeterminate(bool on) {
    if (on) {
      setRange(0, 0);
      clock_.start();
      if (isVisible()) timer_.start();
    } else {
      timer_.stop();
      setRange(0, 100);
    }
  }

 protected:
  // A window the user closed needs no animation.
  void showEvent(QShowEvent*) override {
    if (maximum() == minimum()) timer_.start();
  }
  void hideEvent(QHideEvent*) override { timer_.stop(); }

  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const QRectF trough = QRectF(rect());
    const qreal radius = trough.height() / 2;
    painter.setBrush(QColor(theme::BAR_EDGE));
    painter.drawRoundedRect(trough, radius, radius);
    const QRectF inside = trough.adjusted(1, 1, -1, -1);
    painter.setBrush(QColor(theme::BAR_TRACK));
    painter.drawRoundedRect(inside, radius - 1, radius - 1);
    QRectF fill = trough;
    if (maximum() == minimum()) {
      // One sweep across and back every 1.6 s.
      const qreal phase = std::fmod(clock_.elapsed() / 800.0, 2.0);
      const qreal at = phase <= 1.0 ? phase : 2.0 - phase;
      const qreal segment = trough.width() * 0.25;
      fill.setLeft(at * (trough.width() - segment));
      fill.setWidth(segment);
    } else {
      const qreal level = qreal(value() - minimum()) / qreal(maximum() - minimum());
      if (level <= 0) return;
      fill.setWidth(std::max(trough.height(), trough.width() * level));
    }
    painter.setBrush(QColor(theme::BAR_FILL));
    painter.drawRoundedRect(fill, radius, radius);
  }

 private:
  QTimer timer_;
  QElapsedTimer clock_;
};

namespace {

const QString kEllipsis = QStringLiteral("\u2026");
constexpr int kEdge = 20;
constexpr int kInset = 16;

QLabel* text_line(const QString& text, const QFont& font, const char* name, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(QString::fromLatin1(name));
  label->setFont(font);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(false);
  label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  // The text is elided to fit, so the label never asks for more width.
  label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  // Not laid out yet: text_area_width() falls back to the computed width.
  label->resize(0, label->sizeHint().height());
  return label;
}

// The advance of each code point of `text`, in order. Advances are multiples of
// 1/64 px, so their sums are exact whatever the order of the additions.
std::vector<qreal> advances(const QString& text, const QFontMetricsF& metrics) {
  std::vector<qreal> result;
  result.reserve(static_cast<size_t>(text.size()));
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
      result.push_back(metrics.horizontalAdvance(text.mid(i, 2)));
      ++i;
    } else {
      result.push_back(metrics.horizontalAdvance(text[i]));
    }
  }
  return result;
}

}  // namespace

qreal text_width(const QString& text, const QFontMetricsF& metrics) {
  qreal width = 0;
  for (qreal a : advances(text, metrics)) width += a;
  return width;
}

QString elide_middle(const QString& text, int max_width, const QFontMetricsF& metrics) {
  const std::vector<qreal> advance = advances(text, metrics);
  const auto length = static_cast<qsizetype>(advance.size());
  // prefix[i]: the first i characters; suffix[i]: the last i characters.
  std::vector<qreal> prefix(advance.size() + 1, 0), suffix(advance.size() + 1, 0);
  for (qsizetype i = 0; i < length; ++i) {
    prefix[i + 1] = prefix[i] + advance[i];
    suffix[i + 1] = suffix[i] + advance[length - 1 - i];
  }
  if (prefix[length] <= max_width) return text;
  const qreal ellipsis = metrics.horizontalAdvance(kEllipsis[0]);
  for (qsizetype keep = length - 1; keep >= 1; --keep) {
    const qsizetype head = (keep + 1) / 2;
    const qsizetype tail = keep - head;
    if (prefix[head] + ellipsis + suffix[tail] > max_width) continue;
    const QList<uint> points = text.toUcs4();
    const auto* data = reinterpret_cast<const char32_t*>(points.constData());
    QString candidate = QString::fromUcs4(data, head);
    candidate += kEllipsis;
    candidate += QString::fromUcs4(data + length - tail, tail);
    return candidate;
  }
  return kEllipsis;
}

ProgressDialog::ProgressDialog(const QString& title) : ProgressDialog(title, Options{}) {}

ProgressDialog::ProgressDialog(const QString& title, const Options& options)
    : BaseDialog(title, QSize(WIDTH, 160), /*resizable=*/false),
      text_font_(options.text_font.value_or(QApplication::font())),
      metrics_(text_font_),
      repaint_interval_(options.repaint_interval) {
  setObjectName(QStringLiteral("progress_dialog"));
  auto* outer = column_layout(this, kEdge);
  auto* frame = new QFrame(this);
  frame->setObjectName(QStringLiteral("progress_frame"));
  outer->addWidget(frame);

  auto* inner = new QVBoxLayout(frame);
  inner->setContentsMargins(kInset, kInset, kInset, kInset);
  inner->setSpacing(0);
  title_label = text_line(QStringLiteral("Working\u2026"), text_font_, "title_label", frame);
  detail_label = text_line(QStringLiteral(" "), text_font_, "detail_label", frame);
  activity_ = new ActivityBar(frame);  // starts indeterminate and animated
  bar = activity_;
  bar->setObjectName(QStringLiteral("bar"));
  inner->addWidget(title_label);
  inner->addSpacing(2);
  inner->addWidget(detail_label);
  inner->addSpacing(14);
  inner->addWidget(bar);
  if (options.cancellable) {
    cancellable_ = true;
    cancel_button = make_button(QStringLiteral("Cancel"), "cancel", ButtonStyle::outlined, frame);
    QObject::connect(cancel_button, &QPushButton::clicked, this, [this] { request_cancel(); });
    inner->addSpacing(14);
    inner->addLayout(button_row({cancel_button}));
  }

  // The height is settled once; nothing shown later changes the geometry.
  outer->activate();
  setFixedSize(WIDTH, sizeHint().height());
  outer->activate();

  center_on_screen();
  // The window takes the keyboard focus, so that Escape reaches it without a click first.
  show();
  raise();
  activateWindow();
  QCoreApplication::processEvents();
  wait_until_painted();
}

void ProgressDialog::wait_until_painted() {
  // Under a window manager the window is exposed some round trips after show(): one pass of
  // event processing returns before that, and the window would stay blank (or black) until the
  // first report, which may come long after the work has started.
  if (painted_ || closed()) return;
  QEventLoop loop;
  QTimer bound;
  bound.setSingleShot(true);
  QObject::connect(&bound, &QTimer::timeout, &loop, &QEventLoop::quit);
  on_first_paint_ = [&loop] { loop.quit(); };
  bound.start(FIRST_PAINT_WAIT);
  loop.exec();
  on_first_paint_ = nullptr;
  // What the paint drew reaches the display when the events of the flush are processed.
  QCoreApplication::processEvents();
}

void ProgressDialog::paintEvent(QPaintEvent* event) {
  BaseDialog::paintEvent(event);
  painted_ = true;
  if (on_first_paint_) on_first_paint_();
}

void ProgressDialog::reject() {
  if (!cancellable_) {
    BaseDialog::reject();
    return;
  }
  request_cancel();
}

void ProgressDialog::closeEvent(QCloseEvent* event) {
  if (!cancellable_) {
    BaseDialog::closeEvent(event);
    return;
  }
  // The window stays until the work has stopped.
  request_cancel();
  event->ignore();
}

void ProgressDialog::request_cancel() {
  if (cancel_requested_) return;
  cancel_requested_ = true;
  // Pressed once is enough: the work stops (at once through its stop, else at its next report)
  // and the scope closes the window.
  cancel_button->setEnabled(false);
  if (stop_) stop_->stop(std::make_exception_ptr(cancelled_by_user()));
}

int ProgressDialog::text_area_width() const {
  const int w = title_label->width();
  if (w <= 1) return WIDTH - 2 * kEdge - 2 * kInset;
  return std::max(40, w - 6);
}

QString ProgressDialog::elide_middle(const QString& text, int max_width) const {
  return ui::elide_middle(text, max_width, metrics_);
}

const QString& ProgressDialog::elide_cached(ElideCache& cache, const QString& text, int max_width) {
  if (cache.max_width != max_width || cache.text != text) {
    cache.result = elide_middle(text, max_width);
    cache.text = text;
    cache.max_width = max_width;
  }
  return cache.result;
}

void ProgressDialog::serve() {
  if (cancel_requested_ && !stop_) throw cancelled_by_user();
  if (closed()) return;
  QCoreApplication::processEvents();
  if (cancel_requested_ && !stop_) throw cancelled_by_user();
}

void ProgressDialog::report(const std::string& phase, const std::string& message,
                            std::optional<int> percent, const std::optional<std::string>& detail) {
  if (cancel_requested_ && !stop_) throw cancelled_by_user();
  if (closed()) return;
  // A new message is always shown at once, so message_ is also what the first line shows.
  const bool new_message = !shown_any_ || message != message_;
  if (new_message) message_ = message;
  percent_ = percent;
  detail_ = detail;
  pending_ = true;
  // Repainting costs far more than a report; transfers report for every piece.
  const auto now = std::chrono::steady_clock::now();
  const bool show_now = new_message || percent.has_value() != determinate_ ||
                        percent == std::optional<int>(100) ||
                        now - last_shown_ >= repaint_interval_;
  if (show_now) {
    show_pending();
    last_shown_ = now;
  }
  QCoreApplication::processEvents();
  // The user's Cancel is handled among those events.
  if (cancel_requested_ && !stop_) throw cancelled_by_user();
}

void ProgressDialog::flush() {
  if (closed() || !pending_) return;
  show_pending();
  last_shown_ = std::chrono::steady_clock::now();
}

void ProgressDialog::show_pending() {
  pending_ = false;
  shown_any_ = true;
  const int w = text_area_width();
  title_label->setText(elide_cached(message_cache_, QString::fromStdString(message_), w));
  const QString detail =
      detail_.has_value() && !detail_->empty() ? QString::fromStdString(*detail_) : QString(' ');
  detail_label->setText(elide_cached(detail_cache_, detail, w));
  if (!percent_.has_value()) {
    if (determinate_) {
      activity_->set_indeterminate(true);
      determinate_ = false;
    }
    return;
  }
  if (!determinate_) {
    activity_->set_indeterminate(false);
    determinate_ = true;
  }
  bar->setValue(std::clamp(*percent_, 0, 100));
}

ProgressContext::ProgressContext(std::string message_text, const ProgressDialog::Options& options)
    : message(std::move(message_text)),
      dialog_(std::make_unique<ProgressDialog>(QString::fromStdString(message), options)) {}

ProgressContext::ProgressContext(std::string message_text, bool cancellable)
    : ProgressContext(std::move(message_text), [cancellable] {
        ProgressDialog::Options options;
        options.cancellable = cancellable;
        return options;
      }()) {}

ProgressContext::~ProgressContext() {
  if (dialog_ != nullptr && !dialog_->closed()) {
    dialog_->flush();
    QCoreApplication::processEvents();
    dialog_->accept();
  }
  dialog_.reset();
  // Let the window leave the screen before the caller goes on.
  QCoreApplication::processEvents();
}

void ProgressContext::report(const std::string& phase, const std::string& message_text,
                             std::optional<int> percent, std::optional<std::string> detail) {
  if (dialog_ != nullptr) dialog_->report(phase, message_text, percent, detail);
}

void ProgressContext::serve() {
  if (dialog_ != nullptr) dialog_->serve();
}

void ProgressContext::stop_on_cancel(CallStop* stop) {
  if (dialog_ != nullptr) dialog_->stop_on_cancel(stop);
}

std::unique_ptr<ProgressContext> progress_dialog(const std::string& message) {
  return std::make_unique<ProgressContext>(message);
}

std::unique_ptr<ProgressContext> transfer_dialog(const std::string& message) {
  return std::make_unique<ProgressContext>(message, /*cancellable=*/true);
}

}  // namespace ferntide::ui
