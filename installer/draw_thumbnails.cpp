// Build tool: draws the effect's two thumbnails (small.png, large.png) for the installer bundle.
// Usage: draw_thumbnails <small.png> <large.png>

#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <cstdio>
#include <cstdlib>

namespace {

// A keyed figure: a person's silhouette whose left half stands on the original background and
// whose right half stands on a transparency checkerboard, with the name underneath.
QImage drawThumbnail(int width, int height) {
  QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);

  QLinearGradient sky(0, 0, 0, height);
  sky.setColorAt(0, QColor(40, 64, 120));
  sky.setColorAt(1, QColor(230, 140, 80));
  p.fillRect(0, 0, width / 2, height, sky);
  const int cell = std::max(4, height / 12);
  for (int y = 0; y < height; y += cell) {
    for (int x = width / 2; x < width; x += cell) {
      bool dark = ((x - width / 2) / cell + y / cell) % 2;
      p.fillRect(x, y, cell, cell, dark ? QColor(150, 150, 150) : QColor(215, 215, 215));
    }
  }

  const double cx = width / 2.0, unit = height / 10.0;
  QPainterPath person;
  person.addEllipse(QPointF(cx, unit * 3.0), unit * 1.4, unit * 1.6);
  QPainterPath body;
  body.moveTo(cx - unit * 3.2, height);
  body.cubicTo(cx - unit * 3.0, unit * 5.2, cx - unit * 1.2, unit * 4.8, cx, unit * 4.8);
  body.cubicTo(cx + unit * 1.2, unit * 4.8, cx + unit * 3.0, unit * 5.2, cx + unit * 3.2, height);
  body.closeSubpath();
  person = person.united(body);
  p.fillPath(person, QColor(30, 30, 36));
  p.setPen(QPen(QColor(90, 230, 160), std::max(1.0, unit * 0.18)));
  p.drawPath(person);

  QFont font = p.font();
  font.setBold(true);
  font.setPixelSize(std::max(8, height / 7));
  p.setFont(font);
  p.setPen(Qt::white);
  p.drawText(QRect(0, height - height / 5, width, height / 5), Qt::AlignCenter, "Mattora AI");
  return image;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <small.png> <large.png>\n", argv[0]);
    return 2;
  }
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QGuiApplication app(argc, argv);
  bool ok =
      drawThumbnail(96, 54).save(argv[1], "PNG") && drawThumbnail(384, 216).save(argv[2], "PNG");
  return ok ? 0 : 1;
}
