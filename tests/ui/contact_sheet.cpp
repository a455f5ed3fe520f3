// Lays every picture in the artefacts directory out on one contact sheet, each scaled into a
// cell with its file name as caption, so that a person can look over all dialog states at once.
// Fails when a picture cannot be read; without any picture (the test run alone, before any
// screenshot test) it has nothing to lay out and exits with 77, which ctest counts as skipped.
//
//   ui_contact_sheet [DIR]      (default: FERNTIDE_ARTEFACT_DIR, else ./artefacts)
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr const char* kSheetName = "contact_sheet.png";
constexpr int kCellWidth = 520;
constexpr int kPictureHeight = 360;
constexpr int kCaptionHeight = 28;
constexpr int kGap = 16;
constexpr int kColumns = 4;
constexpr int kNothingToDo = 77;  // the test's SKIP_RETURN_CODE

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);  // fonts for the captions
  const char* env = std::getenv("FERNTIDE_ARTEFACT_DIR");
  const QString dir_path = argc > 1 ? QString::fromLocal8Bit(argv[1])
                                    : QString::fromLocal8Bit(env != nullptr ? env : "artefacts");
  QDir dir(dir_path);
  QStringList names = dir.entryList({"*.png"}, QDir::Files, QDir::Name);
  names.removeAll(QString::fromLatin1(kSheetName));
  if (names.isEmpty()) {
    std::fprintf(stderr, "no pictures in %s: run the screenshot tests first\n",
                 qPrintable(dir.absolutePath()));
    return kNothingToDo;
  }

  const int rows = (static_cast<int>(names.size()) + kColumns - 1) / kColumns;
  const int cell_height = kPictureHeight + kCaptionHeight;
  QImage sheet(kGap + kColumns * (kCellWidth + kGap), kGap + rows * (cell_height + kGap),
               QImage::Format_RGB32);
  sheet.fill(QColor("#101010"));
  QPainter painter(&sheet);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  QFont font = painter.font();
  font.setPixelSize(15);
  painter.setFont(font);

  int failures = 0;
  for (int i = 0; i < names.size(); ++i) {
    const QRect cell(kGap + (i % kColumns) * (kCellWidth + kGap),
                     kGap + (i / kColumns) * (cell_height + kGap), kCellWidth, cell_height);
    const QImage picture(dir.filePath(names[i]));
    if (picture.isNull()) {
      std::fprintf(stderr, "cannot read %s\n", qPrintable(dir.filePath(names[i])));
      ++failures;
      continue;
    }
    // Scaled down to fit the cell, never up, centred above its caption.
    const QSize fitted = picture.size().boundedTo(QSize(kCellWidth, kPictureHeight));
    const QSize size = picture.size().scaled(fitted, Qt::KeepAspectRatio);
    const QRect target(cell.x() + (kCellWidth - size.width()) / 2,
                       cell.y() + (kPictureHeight - size.height()) / 2, size.width(),
                       size.height());
    painter.drawImage(target, picture);
    painter.setPen(QColor("#3a3d40"));
    painter.drawRect(target.adjusted(-1, -1, 0, 0));
    painter.setPen(QColor("#dce4ee"));
    const QRect caption(cell.x(), cell.y() + kPictureHeight, kCellWidth, kCaptionHeight);
    const QString label = QStringLiteral("%1  (%2 x %3)")
                              .arg(QFileInfo(names[i]).completeBaseName())
                              .arg(picture.width())
                              .arg(picture.height());
    painter.drawText(caption, Qt::AlignCenter,
                     painter.fontMetrics().elidedText(label, Qt::ElideMiddle, kCellWidth));
  }
  painter.end();
  const QString out = dir.filePath(QString::fromLatin1(kSheetName));
  if (!sheet.save(out)) {
    std::fprintf(stderr, "cannot write %s\n", qPrintable(out));
    return 1;
  }
  std::printf("%s: %d pictures\n", qPrintable(out), static_cast<int>(names.size()));
  return failures == 0 ? 0 : 1;
}
