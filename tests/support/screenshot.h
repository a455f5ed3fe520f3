// Pictures of windows drawn by the real X11 platform (under Xvfb), saved as PNGs in the build
// tree's artefacts/ for a person to look at.
#pragma once

#include <QColor>
#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QScreen>
#include <QString>
#include <QTest>
#include <QWidget>
#include <cstdlib>

#include <gtest/gtest.h>

#include "ui/gui_root.h"

namespace ferntide::testing {

// FERNTIDE_ARTEFACT_DIR, which ctest sets; artefacts/ of the working directory otherwise.
inline QString artefact_dir() {
  const char* dir = std::getenv("FERNTIDE_ARTEFACT_DIR");
  return QString::fromLocal8Bit(dir != nullptr ? dir : "artefacts");
}

// Captures what the display shows of the window, as a screen grab does, into `name`.png.
inline void save_picture(QWidget& window, const char* name) {
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  window.repaint();
  QCoreApplication::processEvents();
  QScreen* screen = window.screen();
  ASSERT_NE(screen, nullptr);
  const QImage image = screen->grabWindow(window.winId()).toImage();
  ASSERT_FALSE(image.isNull()) << name;
  EXPECT_EQ(image.size(), window.size() * window.devicePixelRatio()) << name;
  // The dark background, not an empty (black) or unpainted (white) window.
  EXPECT_EQ(image.pixelColor(2, image.height() - 3), QColor(ui::theme::WINDOW)) << name;
  ASSERT_TRUE(QDir().mkpath(artefact_dir()));
  const QString path = artefact_dir() + "/" + name + ".png";
  ASSERT_TRUE(image.save(path)) << path.toStdString();
}

}  // namespace ferntide::testing
