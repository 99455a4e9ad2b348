#include "shell/qt/dialogs.h"

#include <QMessageBox>
#include <QPushButton>

namespace vz::shell::detail {
namespace {

class QtDialogs final : public Dialogs {
 public:
  explicit QtDialogs(Runtime& runtime) : runtime_(runtime) {}

  void show(MessageDialog dialog, std::function<void(bool)> on_closed) override {
    runtime_.post_to_main([this, dialog = std::move(dialog), on_closed = std::move(on_closed)] {
      open(dialog, on_closed);
    });
  }

 private:
  // Not modal and not waited for: the main thread goes on while the box is up, and the callback
  // (which may install an update) runs as a task once it closes.
  void open(const MessageDialog& dialog, std::function<void(bool)> on_closed) {
    auto* box = new QMessageBox(QMessageBox::Information, QString::fromStdString(dialog.title),
                                QString::fromStdString(dialog.text));
    // A server's version or error text is shown as it stands, never read as markup.
    box->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    QAbstractButton* confirm = nullptr;
    if (dialog.confirm && dialog.dismiss) {
      confirm = box->addButton(QString::fromStdString(*dialog.confirm), QMessageBox::AcceptRole);
      QPushButton* dismiss =
          box->addButton(QString::fromStdString(*dialog.dismiss), QMessageBox::RejectRole);
      box->setDefaultButton(static_cast<QPushButton*>(confirm));
      // Closing the box without a button counts as the dismissing one.
      box->setEscapeButton(dismiss);
    } else {
      confirm = box->addButton(QMessageBox::Ok);
    }
    QObject::connect(box, &QMessageBox::finished, box,
                     [this, box, confirm, on_closed = std::move(on_closed)](int) {
                       const bool confirmed = box->clickedButton() == confirm;
                       if (on_closed)
                         runtime_.spawn([on_closed, confirmed] { on_closed(confirmed); });
                     });
    box->show();
  }

  Runtime& runtime_;
};

}  // namespace

std::unique_ptr<Dialogs> make_qt_dialogs(Runtime& runtime) {
  return std::make_unique<QtDialogs>(runtime);
}

}  // namespace vz::shell::detail
