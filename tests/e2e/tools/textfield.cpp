// A plain text field in a window of its own, standing in for the user's application: it prints
// its whole text on a line of standard output after every change.
#include <QApplication>
#include <QLineEdit>

#include <cstdio>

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
  field.show();
  std::printf("ready\n");
  std::fflush(stdout);
  return app.exec();
}
