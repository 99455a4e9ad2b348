/*
 * Stands in for the shell tray so tests can check what the tray component sent it. A successful
 * create records the whole spec; the set_ methods then overwrite single fields and ignore the id
 * they are given. Every method but host_present locks m, and tests read or preset the public
 * fields directly (host, fail_create) under that same mutex. click reaches the component through
 * the handler it registered, as a real menu would.
 */
#pragma once
// A tray that keeps what it was last given, for unit tests of the tray component.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/tray.h"

namespace vz::test {

class FakeTray : public shell::Tray {
 public:
  std::expected<void, std::string> create(shell::TrayIconSpec spec) override {
    std::lock_guard l(m);
    // A forced error wins even over a valid image, and neither failure records anything, so
    // created stays false and exists keeps answering false.
    if (fail_create) return std::unexpected(*fail_create);
    if (spec.png.empty())
      return std::unexpected(std::string("the tray image could not be decoded"));
    created = true;
    png = spec.png;
    tooltip = spec.tooltip;
    menu = spec.menu;
    on_menu = spec.on_menu;
    on_event = spec.on_event;
    // create counts as a menu setting too: one create followed by one set_menu leaves menus_set at
    // 2.
    ++menus_set;
    return {};
  }
  bool exists(std::string_view id) override {
    std::lock_guard l(m);
    return created && id == "main";
  }
  bool host_present() override { return host; }
  std::expected<void, std::string> set_icon(std::string_view, std::string_view p) override {
    std::lock_guard l(m);
    png = std::string(p);
    return {};
  }
  std::expected<void, std::string> set_menu(std::string_view, shell::Menu items,
                                            shell::MenuHandler handler) override {
    std::lock_guard l(m);
    menu = std::move(items);
    on_menu = std::move(handler);
    ++menus_set;
    return {};
  }
  std::expected<void, std::string> set_tooltip(std::string_view, const std::string& t) override {
    std::lock_guard l(m);
    tooltip = t;
    // Only set_tooltip appends here, so the tooltip given to create never shows up in tooltips.
    tooltips.push_back(t);
    return {};
  }

  // The item of that id, searched through the submenus too.
  const shell::MenuItem* find(const std::string& id) const { return find_in(menu, id); }
  // Clicks an item of the menu as it stands, as the menu service would.
  void click(const std::string& id) {
    // The handler is copied under the lock and called after it is released, so it may call
    // set_menu or set_tooltip, which take the same non-recursive mutex. A handler must already
    // have been set by create or set_menu.
    shell::MenuHandler h;
    {
      std::lock_guard l(m);
      h = on_menu;
    }
    h(id);
  }

  std::mutex m;
  bool created = false;
  bool host = true;
  std::optional<std::string> fail_create;
  std::string png, tooltip;
  std::vector<std::string> tooltips;
  shell::Menu menu;
  shell::MenuHandler on_menu;
  shell::TrayIconHandler on_event;
  int menus_set = 0;

 private:
  // Depth first, with each item checked before its submenu, so the first match in menu order is
  // returned.
  static const shell::MenuItem* find_in(const shell::Menu& items, const std::string& id) {
    for (const auto& i : items) {
      if (i.id == id) return &i;
      if (const auto* sub = find_in(i.items, id)) return sub;
    }
    return nullptr;
  }
};

}  // namespace vz::test
