// A plain text field in a window of its own, standing in for the user's application: it prints
// its whole text on a line of standard output after every change. With "image" as its second
// argument it first puts a picture on the clipboard, as an image editor would; with "text:T", the
// text T, as any other application the user copied from.
#include <QApplication>
#include <QClipboard>
#include <QImage>
#include <QLineEdit>

#include <cstdio>
#include <string_view>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QLineEdit field;
  field.setWindowTitle(argc > 1 ? argv[1] : "vz-textfield");
  field.resize(600, 40);
  field.move(100, 100);
  QObject::connect(&field, &QLineEdit::textChanged, [](const QString& text) {
    std::printf("text:%s\n", text.toUtf8().constData());
    std::fflush(stdout);
  });
  if (argc > 2 && std::string_view(argv[2]) == "image") {
    QImage picture(16, 16, QImage::Format_RGB32);
    picture.fill(Qt::red);
    QApplication::clipboard()->setImage(picture);
  } else if (argc > 2 && std::string_view(argv[2]).starts_with("text:")) {
    QApplication::clipboard()->setText(QString::fromUtf8(argv[2] + 5));
  }
  field.show();
  std::printf("ready\n");
  std::fflush(stdout);
  return app.exec();
}
