// Build step: the hicolor icon sizes, all scaled from the one 128 x 128 application icon.
//   talvoro-icon-sizes ICON.png OUT_DIR size...   writes OUT_DIR/<size>x<size>/talvoro.png
#include <QDir>
#include <QImage>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "uso: %s ICONE.png PASTA tamanho...\n", argv[0]);
    return 2;
  }
  QImage icon(QString::fromLocal8Bit(argv[1]));
  if (icon.isNull()) {
    std::fprintf(stderr, "nao li %s\n", argv[1]);
    return 1;
  }
  for (int i = 3; i < argc; ++i) {
    const int size = std::atoi(argv[i]);
    const QString dir = QString::fromLocal8Bit(argv[2]) + QString("/%1x%1").arg(size);
    QDir().mkpath(dir);
    QImage scaled =
        size == icon.width() ? icon : icon.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    if (!scaled.save(dir + "/talvoro.png", "PNG")) {
      std::fprintf(stderr, "nao gravei %s\n", qPrintable(dir));
      return 1;
    }
  }
  return 0;
}
