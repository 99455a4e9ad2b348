#pragma once
// The one list of AppConfig's fields, in declaration order, with the rule each follows when it is
// loaded from the store file. Every JSON form walks this list.
#include "config/app_config.h"

namespace vz::config_detail {

enum class LoadRule {
  AnyText,          // any string, also empty
  TriggerMode,      // "hold" stays "hold"; every other string becomes "toggle"
  OptionalText,     // any string; anything else keeps the default
  NonEmptyText,     // a string that is not empty
  RefinementLevel,  // exactly "light" or "rewrite"
  Flag,             // a bool
  Days,             // an integer from 0 to 4294967295
  Onboarded,        // a bool; else whether the store holds "hotkey"
};

// Calls f(key, field, rule) for each field; works for const and non-const records.
template <class Config, class F>
void for_each_field(Config& c, F&& f) {
  using R = LoadRule;
  f("hotkey", c.hotkey, R::AnyText);
  f("triggerMode", c.triggerMode, R::TriggerMode);
  f("language", c.language, R::AnyText);
  f("prompt", c.prompt, R::AnyText);
  f("autoPaste", c.autoPaste, R::Flag);
  f("model", c.model, R::AnyText);
  f("audioDevice", c.audioDevice, R::OptionalText);
  f("selectedMicrophone", c.selectedMicrophone, R::OptionalText);
  f("autoLaunch", c.autoLaunch, R::Flag);
  f("translateHotkey", c.translateHotkey, R::AnyText);
  f("translateEnabled", c.translateEnabled, R::Flag);
  f("targetLanguage", c.targetLanguage, R::AnyText);
  f("openrouterModel", c.openrouterModel, R::NonEmptyText);
  // An empty key is one the user cleared: it is kept, not filled in from the defaults.
  f("openrouterApiKey", c.openrouterApiKey, R::AnyText);
  f("refinementEnabled", c.refinementEnabled, R::Flag);
  f("refinementGlossary", c.refinementGlossary, R::AnyText);
  f("overlayPosition", c.overlayPosition, R::NonEmptyText);
  f("refinementLevel", c.refinementLevel, R::RefinementLevel);
  f("escCancels", c.escCancels, R::Flag);
  f("sounds", c.sounds, R::Flag);
  f("muteWhileDictating", c.muteWhileDictating, R::Flag);
  f("historyDays", c.historyDays, R::Days);
  f("overlayShowText", c.overlayShowText, R::Flag);
  f("overlayShowTimer", c.overlayShowTimer, R::Flag);
  f("keepModelLoaded", c.keepModelLoaded, R::Flag);
  f("voiceDetection", c.voiceDetection, R::Flag);
  f("onboarded", c.onboarded, R::Onboarded);
}

}  // namespace vz::config_detail
