#pragma once
// Operating-system ports. Each has one implementation per platform (linux/ here), chosen at build
// time, so a Windows implementation can sit beside it without touching the components.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vz::platform {

// Per-user folders.
struct Folders {
  std::filesystem::path data_home;  // roaming application data: $XDG_DATA_HOME or ~/.local/share
  std::filesystem::path state_home; // local application data: $XDG_STATE_HOME or ~/.local/state
  std::filesystem::path temp;       // private per-user temporary folder (0700)
  std::filesystem::path home;       // $HOME (may be empty)
  std::filesystem::path exe_dir;    // the folder of the running executable
};

// Opens a folder or a link with the desktop's handler; fire and forget.
class Opener {
 public:
  virtual ~Opener() = default;
  virtual void open(const std::string& target) = 0;
};

struct ProcessInfo {
  std::int64_t pid = 0;
  std::string name;   // executable name without folder
  std::uint32_t uid = 0;
};

class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  virtual std::optional<ProcessInfo> find(std::int64_t pid) = 0;
  virtual std::vector<ProcessInfo> by_name(const std::string& name) = 0;
  virtual bool kill(std::int64_t pid) = 0;
  virtual std::uint32_t current_uid() = 0;
};

// Start at login for the running executable, without arguments.
class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual std::expected<bool, std::string> is_enabled() = 0;
  virtual std::expected<void, std::string> enable() = 0;
  virtual std::expected<void, std::string> disable() = 0;
};

// The user's consent to microphone use as the system's privacy settings record it, for all
// programs and for desktop programs in particular.
class MicrophoneConsent {
 public:
  enum class Scope { AllPrograms, DesktopPrograms };
  virtual ~MicrophoneConsent() = default;
  // The recorded word ("Allow", "Deny", ...), or nothing when the system records none.
  virtual std::optional<std::string> value(Scope scope) = 0;
  // Opens the system's microphone privacy settings; failures are silent.
  virtual void open_settings() = 0;
};

// The desktop credential store.
class Secrets {
 public:
  virtual ~Secrets() = default;
  // Nothing when no key is stored; an error when no credential store answers.
  virtual std::expected<std::optional<std::string>, std::string> get(const std::string& name) = 0;
  virtual std::expected<void, std::string> set(const std::string& name,
                                               const std::string& value) = 0;
  virtual std::expected<void, std::string> erase(const std::string& name) = 0;
};

// A shortcut in its parsed form: modifier flags and one key, as a W3C KeyboardEvent.code text.
struct Shortcut {
  enum Mod : std::uint32_t { Shift = 1, Control = 2, Alt = 4, Super = 8 };
  std::uint32_t mods = 0;
  std::string code;  // "KeyK", "Space", "Escape", "F5", ...
  bool operator==(const Shortcut&) const = default;
};

enum class KeyState { Pressed, Released };

// System-wide shortcuts. Handlers are called on the main thread.
class GlobalShortcuts {
 public:
  virtual ~GlobalShortcuts() = default;
  virtual std::expected<void, std::string> register_shortcut(
      const Shortcut& shortcut, std::function<void(KeyState)> handler) = 0;
  virtual std::expected<void, std::string> unregister_shortcut(const Shortcut& shortcut) = 0;
  virtual bool is_registered(const Shortcut& shortcut) = 0;
};

// Synthetic key presses into the focused application.
class KeyInjector {
 public:
  virtual ~KeyInjector() = default;
  // Control down, V down, V up, Control up.
  virtual std::expected<void, std::string> send_ctrl_v() = 0;
};

// Everything the components reach of the operating system.
struct Ports {
  Folders folders;
  Opener* opener = nullptr;
  ProcessTable* processes = nullptr;
  Autostart* autostart = nullptr;
  MicrophoneConsent* microphone = nullptr;
  Secrets* secrets = nullptr;
  GlobalShortcuts* shortcuts = nullptr;
  KeyInjector* keys = nullptr;
};

}  // namespace vz::platform
