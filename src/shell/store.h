#pragma once
// JSON key-value store files in one private data folder (store files such as "settings.json" and
// "history.json"). Each file is one JSON object, written pretty-printed with two blanks of
// indentation, replaced atomically and readable by the owner only.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "shell/services.h"

namespace vz::shell {

class JsonFileStoreService final : public StoreService {
 public:
  // `folder` is the data folder; it is created (0700) by the first save that needs it. An empty or
  // relative folder means the data folder could not be determined: every open fails.
  explicit JsonFileStoreService(std::filesystem::path folder);

  // `name` must be one plain file-name component. The first open of a name reads its file: a
  // missing file, an unreadable one, or one that is not a JSON object gives an empty store. A file
  // that existed but held no JSON object is moved aside to "<name>.corrupt-<unix ms>" before the
  // first save replaces it.
  std::expected<std::shared_ptr<Store>, std::string> open(const std::string& name) override;

 private:
  std::filesystem::path folder_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Store>> open_;
};

}  // namespace vz::shell
