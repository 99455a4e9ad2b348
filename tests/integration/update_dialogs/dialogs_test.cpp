// What the user sees and clicks: the tray's update check and the about dialog, shown by the Qt
// shell's dialog service on the real X display and answered with xdotool.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPushButton>
#include <QThread>
#include <QWindow>
#include <atomic>
#include <mutex>

#include "core/build_info.h"
#include "shell/qt/shell.h"
#include "support/fakes.h"
#include "support/tar_maker.h"
#include "support/update_feed.h"
#include "updates/updates.h"

extern vz::shell::QtShell* g_shell;

namespace vz {
namespace {

class RecordingOpener : public platform::Opener {
 public:
  void open(const std::string& target) override {
    std::lock_guard l(m);
    opened.push_back(target);
  }
  std::vector<std::string> taken() {
    std::lock_guard l(m);
    return opened;
  }
  std::mutex m;
  std::vector<std::string> opened;
};

bool wait_until(const std::function<bool()>& cond, int ms = 30000) {
  QElapsedTimer t;
  t.start();
  while (!cond()) {
    if (t.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(5);
  }
  return true;
}

QMessageBox* visible_box() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) return box;
  return nullptr;
}

std::vector<std::string> button_labels(QMessageBox* box) {
  std::vector<std::string> out;
  for (QAbstractButton* b : box->buttons()) out.push_back(b->text().remove('&').toStdString());
  std::sort(out.begin(), out.end());
  return out;
}

// A real pointer click through XTest, at the button's place on the screen.
void click(QMessageBox* box, const std::string& label) {
  for (QAbstractButton* b : box->buttons()) {
    if (b->text().remove('&').toStdString() != label) continue;
    ASSERT_TRUE(wait_until([&] { return b->isVisible() && box->windowHandle()->isExposed(); }));
    const QPoint at = b->mapToGlobal(b->rect().center());
    const std::string cmd = "xdotool mousemove --sync " + std::to_string(at.x()) + " " +
                            std::to_string(at.y()) + " click 1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    return;
  }
  FAIL() << "no button " << label;
}

// What a title-bar close button sends.
void close_by_window_manager(QMessageBox* box) {
  const std::string cmd = std::string(VZ_BIN_DIR "/vz_x11_close ") + std::to_string(box->winId());
  ASSERT_EQ(std::system(cmd.c_str()), 0);
}

struct DialogsTest : ::testing::Test {
  test::FakeClock clock;
  RecordingOpener opener;
  AppState state;
  App app;
  void SetUp() override {
    app.runtime = &g_shell->runtime();
    app.clock = &clock;
    app.windows = &g_shell->windows();
    app.dialogs = &g_shell->dialogs();
    app.ports.opener = &opener;
    app.state = &state;
    (void)install_pending_update(app, false, updates::UpdaterConfig{});
  }
  void TearDown() override {
    if (QMessageBox* box = visible_box()) box->close();
    (void)install_pending_update(app, false, updates::UpdaterConfig{});
    unsetenv(updates::kTestBaseVariable);
    unsetenv(updates::kTestCaVariable);
  }
  // The program keeps running once its last visible window, the dialog, has closed.
  void expect_event_loop_alive() {
    std::atomic<bool> ran{false};
    app.runtime->post_to_main([&] { ran = true; });
    EXPECT_TRUE(wait_until([&] { return ran.load(); }, 5000));
  }
};

TEST_F(DialogsTest, TrayCheckWithoutNetworkShowsTheLastRowWithOneButton) {
  // A feed on a loopback port where nothing listens.
  setenv(updates::kTestBaseVariable, "https://127.0.0.1:1", 1);
  App* a = &app;
  app.runtime->spawn([a] { manual_update_check_task(*a); });
  ASSERT_TRUE(wait_until([] { return visible_box() != nullptr; }));
  QMessageBox* box = visible_box();
  EXPECT_EQ(box->windowTitle().toStdString(), "Atualizações");
  EXPECT_EQ(box->text().toStdString(),
            "Você está na versão " + std::string(build_info().version) +
                ". Não foi possível verificar se há outra: sem conexão.");
  EXPECT_EQ(box->textFormat(), Qt::PlainText);
  ASSERT_EQ(box->buttons().size(), 1);
  click(box, button_labels(box)[0]);
  ASSERT_TRUE(wait_until([] { return visible_box() == nullptr; }));
  expect_event_loop_alive();
  EXPECT_TRUE(opener.taken().empty());
}

TEST_F(DialogsTest, LaterLeavesTheDownloadedUpdatePending) {
  test::Material& m = test::material();
  test::Feed feed;
  const test::Bytes pkg = test::make_tar(test::program_entries("next"));
  feed.offer("99.0.0", pkg, m.sign_release(pkg, "99.0.0", m.our_key));
  setenv(updates::kTestBaseVariable, feed.base().c_str(), 1);
  setenv(updates::kTestCaVariable, m.ca.c_str(), 1);
  App* a = &app;
  app.runtime->spawn([a] { manual_update_check_task(*a); });
  ASSERT_TRUE(wait_until([] { return visible_box() != nullptr; }));
  QMessageBox* box = visible_box();
  EXPECT_EQ(box->text().toStdString(), "A versão 99.0.0 já foi baixada. Você está na " +
                                           std::string(build_info().version) +
                                           ". Reinicie para usar a nova.");
  EXPECT_EQ(button_labels(box), (std::vector<std::string>{"Depois", "Reiniciar agora"}));
  click(box, "Depois");
  ASSERT_TRUE(wait_until([] { return visible_box() == nullptr; }));
  expect_event_loop_alive();
  EXPECT_EQ(pending_update_version(), "99.0.0");

  // A second tray check shows the ready dialog again without asking the server.
  const int asked = feed.manifest_requests;
  app.runtime->spawn([a] { manual_update_check_task(*a); });
  ASSERT_TRUE(wait_until([] { return visible_box() != nullptr; }));
  EXPECT_EQ(feed.manifest_requests, asked);
  visible_box()->close();
}

TEST_F(DialogsTest, AboutDialogEndings) {
  struct Case {
    const char* name;
    std::function<void(QMessageBox*)> end;
    std::vector<std::string> opened;
  };
  const std::string site(build_info().website_url);
  const Case cases[] = {
      {"Fechar", [](QMessageBox* b) { click(b, "Fechar"); }, {}},
      {"Abrir o site", [](QMessageBox* b) { click(b, "Abrir o site"); }, {site}},
      {"closed without a button", [](QMessageBox* b) { close_by_window_manager(b); }, {site}},
  };
  for (const auto& c : cases) {
    opener.opened.clear();
    show_about_dialog(app);
    ASSERT_TRUE(wait_until([] { return visible_box() != nullptr; })) << c.name;
    QMessageBox* box = visible_box();
    EXPECT_EQ(box->windowTitle().toStdString(), "Vozelle");
    EXPECT_TRUE(box->text().startsWith(
        "Versão " + QString::fromUtf8(build_info().version.data(), build_info().version.size())));
    EXPECT_EQ(button_labels(box), (std::vector<std::string>{"Abrir o site", "Fechar"}));
    c.end(box);
    ASSERT_TRUE(wait_until([] { return visible_box() == nullptr; })) << c.name;
    // The callback runs as a task once the box has closed.
    if (!c.opened.empty()) {
      ASSERT_TRUE(wait_until([&] { return !opener.taken().empty(); }));
    }
    QThread::msleep(200);
    EXPECT_EQ(opener.taken(), c.opened) << c.name;
    expect_event_loop_alive();
  }
}

}  // namespace
}  // namespace vz
