#pragma once
// The OpenRouter key is kept in the desktop credential store, never in settings.json while one
// answers. Without one it stays in settings.json (owner-only) and one warning says so per process.
namespace vz {

inline constexpr const char* kApiKeyName = "openrouterApiKey";

// Arms the once-per-process warning again (for tests that check it).
void rearm_api_key_warning();

}  // namespace vz
