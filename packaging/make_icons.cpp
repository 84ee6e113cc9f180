// Writes the application icon as PNG files for the desktop's icon theme, from the very
// pictures the window uses (icon resource 128), so that the two can never drift apart.
//
// Usage: qv_make_icons <folder>
// Writes <folder>/<N>x<N>/apps/qvflash.png for each size the icon resource holds.
#include <cstdio>

#include <QDir>
#include <QImage>
#include <QString>

#include "app/resources.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  const QString root = QString::fromLocal8Bit(argv[1]);

  for (const IconImage& icon : g_MainIcon) {
    const QImage image(icon.xpm);
    // A picture that does not parse, or whose size is not the one the table claims,
    // would be installed under the wrong name: stop the build instead.
    if (image.isNull() || image.width() != icon.size || image.height() != icon.size) {
      std::fprintf(stderr, "qv_make_icons: the %d-pixel picture of icon 128 is not %dx%d\n",
                   icon.size, icon.size, icon.size);
      return 1;
    }
    const QString folder = QStringLiteral("%1/%2x%2/apps").arg(root).arg(icon.size);
    const QString file = folder + QStringLiteral("/qvflash.png");
    if (!QDir().mkpath(folder) || !image.convertToFormat(QImage::Format_ARGB32).save(file, "PNG")) {
      std::fprintf(stderr, "qv_make_icons: cannot write %s\n", qPrintable(file));
      return 1;
    }
  }
  return 0;
}
