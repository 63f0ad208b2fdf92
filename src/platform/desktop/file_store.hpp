#pragma once
// The page's persistent key-value stores: one JSON object per file in the data folder (settings.json,
// auth.json, updates.json), one store per file name for the whole process, so every part of the page that
// loads a name shares its data. Files are written atomically with mode 0600. A file whose content is not
// a JSON object is never replaced: loading or reloading it fails with a clear error and the file stays as
// it is, so a hand-edited or damaged file is not silently emptied by the next save. Only the page's own
// store files are opened, and a store file that is a symbolic link is refused rather than followed.
//
// Auto-saving stores write a short while after their last change; `flush` writes whatever is still
// pending, for the desktop's exit.
//
// Thread affinity: any thread; every operation takes the registry's one lock, and load, reload, save and
// flush write or read files while holding it (callers run them off the GTK thread).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace zentravo::platform {

using StoreJson = nlohmann::ordered_json;
using ResourceId = std::uint32_t;

// A fresh id for a page-visible resource (a store, a request). Ids are shared by every kind, so closing
// one by id can never reach a resource of another kind. Any thread.
ResourceId next_resource_id();

// Whether a store writes itself a short while after each change, or only when saved or flushed.
enum class AutoSave { no, yes };

// Made with std::make_shared: a pending auto-save holds only a weak reference.
class FileStores : public std::enable_shared_from_this<FileStores> {
 public:
  // Stores live in `folder`; auto-saves run on `executor` `delay` after a store's last change.
  FileStores(std::filesystem::path folder, boost::asio::any_io_executor executor,
             std::chrono::milliseconds delay = std::chrono::milliseconds(100));
  ~FileStores();
  FileStores(const FileStores&) = delete;
  FileStores& operator=(const FileStores&) = delete;

  // The store of `name`, read from its file on first use (a missing file is an empty store). The same
  // name gives the same id while the store is open. The first load decides whether it saves by itself.
  Result<ResourceId> load(std::string_view name, AutoSave auto_save);
  // The id of the open store of `name`, if any.
  std::optional<ResourceId> find(std::string_view name) const;

  Result<std::optional<StoreJson>> get(ResourceId id, std::string_view key) const;
  Result<void> set(ResourceId id, std::string_view key, StoreJson value);
  Result<bool> erase(ResourceId id, std::string_view key);
  Result<bool> has(ResourceId id, std::string_view key) const;
  // The whole object, in insertion order; keys, values, entries and length are read from it.
  Result<StoreJson> contents(ResourceId id) const;
  // Empties the store (a change like any other: an auto-saving store then writes the empty object).
  Result<void> clear(ResourceId id);
  // Replaces the store's content with its file's. On a bad file the store keeps what it held.
  Result<void> reload(ResourceId id);
  Result<void> save(ResourceId id);
  // Writes pending changes and forgets the store; false when the id names no store.
  Result<bool> close(ResourceId id);

  // Stops auto-saving and writes every store with unsaved changes; failures go to standard error.
  // Changes made afterwards are written by the next `flush` or `save`. Any thread but the executor's.
  void flush();

 private:
  struct Store {
    std::string name;
    StoreJson data;
    AutoSave auto_save = AutoSave::no;
    bool dirty = false;
    std::unique_ptr<boost::asio::steady_timer> timer;
  };

  Store* find_store(ResourceId id);
  const Store* find_store(ResourceId id) const;
  Result<void> write(Store& store);
  void changed(ResourceId id, Store& store);

  std::filesystem::path folder_;
  boost::asio::any_io_executor executor_;
  std::chrono::milliseconds delay_;
  mutable std::mutex lock_;
  std::map<ResourceId, Store> stores_;
  bool flushed_ = false;
};

// A plain file name: not empty, no folder part, not "." or "..".
bool is_plain_file_name(std::string_view name);

// Whether `name` is one of the files the page keeps its stores in (settings.json, auth.json,
// updates.json). The rest of the data folder is the desktop's own (terminal history, identities, link
// settings), and a store never opens it: a page that wrote there could stop the next start.
bool is_page_store_name(std::string_view name);

// The object a store file holds, or why its bytes are not one.
Result<StoreJson> parse_store_file(std::string_view bytes);

}  // namespace zentravo::platform
