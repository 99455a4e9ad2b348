// A plain text field in a window of its own, standing in for the user's application: it prints
// its whole text on a line of standard output after every change. Arguments after the title:
//   image      first puts a picture on the clipboard, as an image editor would;
//   text:T     first puts the text T on the clipboard, as any other application the user copied
//   from; busy:MS    keeps its UI thread busy for MS milliseconds when Ctrl+V arrives, before it
//   pastes,
//              as a heavy application does (it then asks for the clipboard with the key's time).
#include <QApplication>
#include <QClipboard>
#include <QImage>
#include <QKeyEvent>
#include <QLineEdit>
#include <QThread>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

namespace {

class BusyOnPaste : public QObject {
 public:
  explicit BusyOnPaste(unsigned long ms) : ms_(ms) {}
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::KeyPress) {
      auto* key = static_cast<QKeyEvent*>(event);
      if (key->key() == Qt::Key_V && (key->modifiers() & Qt::ControlModifier)) QThread::msleep(ms_);
    }
    return false;
  }

 private:
  unsigned long ms_;
};

}  // namespace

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
  std::unique_ptr<BusyOnPaste> busy;
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg == "image") {
      QImage picture(16, 16, QImage::Format_RGB32);
      picture.fill(Qt::red);
      QApplication::clipboard()->setImage(picture);
    } else if (arg.starts_with("text:")) {
      QApplication::clipboard()->setText(QString::fromUtf8(argv[i] + 5));
    } else if (arg.starts_with("busy:")) {
      busy = std::make_unique<BusyOnPaste>(std::stoul(std::string(arg.substr(5))));
      field.installEventFilter(busy.get());
    }
  }
  field.show();
  std::printf("ready\n");
  std::fflush(stdout);
  return app.exec();
}
