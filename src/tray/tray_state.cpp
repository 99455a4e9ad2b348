// The icon state the dictation moves through, and the running clock of the listening tooltip.
// Kept apart from the rest of the tray so tests of the shortcut controller can stand in for it.
#include <chrono>

#include "tray/tray.h"
#include "tray/tray_internal.h"

namespace vz {

void set_tray_state(App& app, int state) {
  TRAY_STATE.replace(static_cast<std::uint8_t>(state));
  std::optional<std::int64_t> since;
  if (state == 1) since = app.clock->monotonic_ms();
  LISTENING_SINCE.replace(since);
  refresh_tray_icon(app);
  // The tooltip is written on the main thread only, each time from the state as it is then, so a
  // late tick of the listening clock can never overwrite the status that followed it, nor a late
  // status the clock of a listening period begun since.
  if (since) {
    on_main(app, [&app, t = *since] { listening_timer_task(app, t); });
  } else {
    on_main(app, [&app] {
      if (LISTENING_SINCE.copy() || !tray_present(app)) return;
      (void)app.tray->set_tooltip(kTrayId, tray_status_tooltip(app));
    });
  }
}

void listening_timer_task(App& app, std::int64_t since) {
  if (LISTENING_SINCE.copy() != since || !tray_present(app)) return;
  const std::int64_t seconds = (app.clock->monotonic_ms() - since) / 1000;
  (void)app.tray->set_tooltip(kTrayId, "Vozelle · Ouvindo " + listening_clock(seconds));
  app.runtime->after(std::chrono::seconds(1), [&app, since] {
    app.runtime->post_to_main([&app, since] { listening_timer_task(app, since); });
  });
}

}  // namespace vz
