// The update and about dialogs of the tray.
#include "core/app.h"
#include "core/build_info.h"
#include "shell/log.h"
#include "updates/updates.h"

namespace vz {
namespace {

// Without a dialog service nothing is shown, and on_closed is never called.
void show(App& app, const DialogText& d, std::function<void(bool)> on_closed) {
  if (!app.dialogs) return;
  app.dialogs->show({d.title, d.text, d.confirm, d.dismiss}, std::move(on_closed));
}

// The desktop's handler opens the page; a failure to start it is ignored.
void open_page(App& app, std::string_view url) {
  if (app.ports.opener) app.ports.opener->open(std::string(url));
}

}  // namespace

// The checks run in this order, so a downloaded update outranks a newer one, and an error counts
// only when neither is set.
UpdateDialogRow update_dialog_row(const UpdateStatus& s) {
  if (s.ready) return UpdateDialogRow::Ready;
  if (s.newer) return UpdateDialogRow::Newer;
  if (!s.error) return UpdateDialogRow::UpToDate;
  return UpdateDialogRow::Failed;
}

DialogText update_dialog_text(const UpdateStatus& s) {
  const std::string latest = s.latest.value_or("");
  // Title only at first; the up-to-date and failed rows leave both buttons unset.
  DialogText d{"Atualizações", "", std::nullopt, std::nullopt};
  switch (update_dialog_row(s)) {
    case UpdateDialogRow::Ready:
      d.text = "A versão " + latest + " já foi baixada. Você está na " + s.current +
               ". Reinicie para usar a nova.";
      d.confirm = "Reiniciar agora";
      d.dismiss = "Depois";
      break;
    case UpdateDialogRow::Newer:
      d.text = "A versão " + latest + " está disponível. Você está na " + s.current + ".";
      d.confirm = "Baixar";
      d.dismiss = "Agora não";
      break;
    case UpdateDialogRow::UpToDate:
      d.text = "Você está na versão mais recente (" + s.current + ").";
      break;
    case UpdateDialogRow::Failed:
      d.text = "Você está na versão " + s.current +
               ". Não foi possível verificar se há outra: " + s.error.value_or("") + ".";
      break;
  }
  return d;
}

// The confirm button is "Fechar" and the dismiss button "Abrir o site", which is why
// on_about_dialog_closed opens the site when the dialog is not confirmed.
DialogText about_dialog_text() {
  return {"Vozelle",
          "Versão " + std::string(build_info().version) +
              "\n\nTranscrição de voz no seu computador. O áudio nunca sai da máquina; só o texto "
              "vai para a IA quando o refinamento ou a tradução estão ligados.",
          "Fechar", "Abrir o site"};
}

void manual_update_check_task(App& app) {
  const UpdateStatus status = check_and_download_update(app);
  show_update_result(app, status);
}

// The close callback is chosen from the same row as the text, so the buttons and the action agree:
// install for Ready, the product page for Newer, nothing otherwise. It captures a pointer to app,
// which must outlive the dialog.
void show_update_result(App& app, const UpdateStatus& status) {
  App* a = &app;
  std::function<void(bool)> closed;
  switch (update_dialog_row(status)) {
    case UpdateDialogRow::Ready:
      closed = [a](bool confirmed) { on_update_dialog_closed(*a, confirmed); };
      break;
    case UpdateDialogRow::Newer:
      closed = [a](bool confirmed) { on_update_page_dialog_closed(*a, confirmed); };
      break;
    case UpdateDialogRow::UpToDate:
    case UpdateDialogRow::Failed:
      closed = [](bool confirmed) { on_up_to_date_dialog_closed(confirmed); };
      break;
  }
  show(app, update_dialog_text(status), std::move(closed));
}

void show_about_dialog(App& app) {
  App* a = &app;
  show(app, about_dialog_text(), [a](bool confirmed) { on_about_dialog_closed(*a, confirmed); });
}

// Confirming "Reiniciar agora" installs with the same argument the tray's restart item passes; a
// failure is only logged.
void on_update_dialog_closed(App& app, bool confirmed) {
  if (!confirmed) return;
  if (auto done = install_pending_update(app, true); !done)
    log::error("vozelle_lib", "[updates] install failed: " + done.error());
}

void on_update_page_dialog_closed(App& app, bool confirmed) {
  if (confirmed) open_page(app, build_info().product_url);
}

// Gives every row a callback; neither button does anything here.
void on_up_to_date_dialog_closed(bool) {}

void on_about_dialog_closed(App& app, bool confirmed) {
  if (!confirmed) open_page(app, build_info().website_url);
}

}  // namespace vz
