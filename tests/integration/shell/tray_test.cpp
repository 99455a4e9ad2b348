// The shell's tray on the real X server: the menu model rendered into Qt menus, clicks, and icon
// updates. The test display has no tray host; Qt keeps the icon and its menu all the same.
#include "shell/qt/tray.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QKeySequence>
#include <QMenu>
#include <QPointer>
#include <QShortcutEvent>

#include "support.h"

namespace vz::shell {
namespace {

using Kind = MenuItem::Kind;

std::string png_of(const char* name) {
  std::string path = std::string(VZ_SOURCE_DIR) + "/icons/tray/" + name + ".png";
  std::FILE* f = std::fopen(path.c_str(), "rb");
  std::string out;
  if (!f) return out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  std::fclose(f);
  return out;
}

MenuItem entry(Kind kind, std::string id, std::string label) {
  MenuItem i;
  i.kind = kind;
  i.id = std::move(id);
  i.label = std::move(label);
  return i;
}

// The tray menus are top-level widgets without a parent; the one holding an action of that text.
QMenu* menu_with(const QString& text) {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    auto* menu = qobject_cast<QMenu*>(w);
    if (!menu) continue;
    for (QAction* a : menu->actions())
      if (a->text() == text) return menu;
  }
  return nullptr;
}

struct Clicks {
  std::vector<std::string> ids;
  MenuHandler handler() {
    return [this](const std::string& id) { ids.push_back(id); };
  }
};

TEST(QtTray, RendersTheMenuModelLiterally) {
  auto& tray = test::qt_shell().tray();
  Clicks clicks;
  MenuItem odd = entry(Kind::Item, "odd", "R&D_1 & more");
  odd.accelerator = "CmdOrCtrl+Q";
  MenuItem off = entry(Kind::Item, "off", "Desligado");
  off.enabled = false;
  MenuItem on = entry(Kind::Check, "on", "Marcado");
  on.checked = true;
  MenuItem sub = entry(Kind::Submenu, "sub", "Sub & menu");
  sub.enabled = false;
  sub.items = {entry(Kind::Check, "sub:1", "Um")};
  TrayIconSpec spec{"render",         png_of("idle-black"),
                    "Dica",           {odd, entry(Kind::Separator, "", ""), off, on, sub},
                    clicks.handler(), {}};
  ASSERT_TRUE(tray.create(spec));
  EXPECT_TRUE(tray.exists("render"));
  EXPECT_FALSE(tray.create(spec));  // one icon per id

  QMenu* menu = menu_with("R&&D_1 && more");
  ASSERT_NE(menu, nullptr);
  const auto actions = menu->actions();
  ASSERT_EQ(actions.size(), 5);
  // What the menu shows, and no access key taken from outside text.
  EXPECT_EQ(actions[0]->iconText(), "R&D_1 & more");
  EXPECT_TRUE(QKeySequence::mnemonic(actions[0]->text()).isEmpty());
  EXPECT_EQ(actions[0]->shortcut().toString(), "Ctrl+Q");
  EXPECT_TRUE(actions[0]->isShortcutVisibleInContextMenu());
  EXPECT_TRUE(actions[1]->isSeparator());
  EXPECT_FALSE(actions[2]->isEnabled());
  EXPECT_TRUE(actions[3]->isCheckable());
  EXPECT_TRUE(actions[3]->isChecked());
  ASSERT_NE(actions[4]->menu(), nullptr);
  EXPECT_FALSE(actions[4]->isEnabled());
  EXPECT_EQ(actions[4]->menu()->actions()[0]->text(), "Um");

  // The accelerator is shown only: the key does nothing even where Qt delivers it.
  QShortcutEvent key(QKeySequence("Ctrl+Q"), 0);
  QCoreApplication::sendEvent(actions[0], &key);
  actions[3]->trigger();
  actions[4]->menu()->actions()[0]->trigger();
  ASSERT_TRUE(test::wait_until([&] { return clicks.ids.size() == 2; }));
  EXPECT_EQ(clicks.ids, (std::vector<std::string>{"on", "sub:1"}));
}

TEST(QtTray, ANewMenuReplacesTheOldOneWhole) {
  auto& tray = test::qt_shell().tray();
  Clicks first, second;
  ASSERT_TRUE(tray.create({"swap",
                           png_of("idle-white"),
                           "",
                           {entry(Kind::Item, "a", "Primeiro")},
                           first.handler(),
                           {}}));
  QPointer<QMenu> old = menu_with("Primeiro");
  ASSERT_TRUE(old);
  ASSERT_TRUE(tray.set_menu("swap", {entry(Kind::Item, "a", "Segundo")}, second.handler()));
  // The tests run inside one event of the loop, so deferred deletes are asked for by hand.
  ASSERT_TRUE(test::wait_until([&] {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return old.isNull();
  })) << "the closed old menu is deleted";
  QMenu* fresh = menu_with("Segundo");
  ASSERT_NE(fresh, nullptr);
  fresh->actions()[0]->trigger();
  ASSERT_TRUE(test::wait_until([&] { return !second.ids.empty(); }));
  EXPECT_TRUE(first.ids.empty());
}

TEST(QtTray, IconAndTooltipUpdatesAndTheirErrors) {
  auto& tray = test::qt_shell().tray();
  EXPECT_FALSE(tray.create({"bad", "not a png", "", {}, {}, {}}));
  EXPECT_FALSE(tray.exists("bad"));
  ASSERT_TRUE(tray.create({"upd", png_of("idle-black"), "um", {}, {}, {}}));
  EXPECT_TRUE(tray.set_icon("upd", png_of("listening-black")));
  EXPECT_TRUE(tray.set_tooltip("upd", "dois"));
  const auto bad = tray.set_icon("upd", "\x89PNG broken");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "the tray image could not be decoded");
  EXPECT_FALSE(tray.set_icon("none", png_of("idle-black")));
  EXPECT_FALSE(tray.set_tooltip("none", "x"));
  EXPECT_FALSE(tray.set_menu("none", {}, {}));
  // The test display runs no tray.
  EXPECT_FALSE(tray.host_present());
}

TEST(QtTray, LabelAndAcceleratorForms) {
  using detail::accelerator_key_text;
  using detail::literal_menu_text;
  EXPECT_EQ(literal_menu_text("a & b & c_d", false), "a && b && c_d");
  // Over D-Bus Qt turns the first '&' into dbusmenu's access-key mark, so "&&" arrives as "_&".
  EXPECT_EQ(literal_menu_text("a & b & c_d", true), "a && b & c__d");
  EXPECT_EQ(accelerator_key_text("CommandOrControl+Alt+V"), "Ctrl+Alt+V");
  EXPECT_EQ(accelerator_key_text("CmdOrCtrl+,"), "Ctrl+,");
  EXPECT_EQ(accelerator_key_text("super+shift+F5"), "Meta+Shift+F5");
}

}  // namespace
}  // namespace vz::shell
