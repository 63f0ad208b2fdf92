/*
 * Keeps JSON objects in memory under numeric ids and moves them to and from files in one folder.
 * Loading reads and parses a file into a registered store; later calls look the store up by id,
 * and each mutation passes through one step that marks it dirty and, for an auto-saving store,
 * restarts its timer. Timer, save, close and flush all end in the same write, which alone clears
 * the mark after saving. One mutex covers the map, the stores and their timers, so the private
 * helpers expect it to be held already.
 */
#include "platform/desktop/file_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <limits>
#include <utility>

#include "common/json_reader.hpp"
#include "common/json_writer.hpp"
#include "common/log.hpp"
#include "platform/os/atomic_file.hpp"
#include "platform/os/paths.hpp"
#include "platform/os/sys.hpp"

namespace zentravo::platform {
namespace {

std::string unknown_store(ResourceId id) {
  return "no open store has the id " + std::to_string(id);
}

// The refusal text in load spells these names out as well, so the two must change together.
constexpr std::array<std::string_view, 3> kPageStoreNames = {"settings.json", "auth.json", "updates.json"};

// A store file's bytes, or no value when there is none. A symbolic link is not followed: the page names
// a store file, and whatever a link in its place points at is not the page's to read or replace.
Result<std::optional<std::string>> read_store_file(const std::filesystem::path& path) {
  // Non-blocking, so a special file in a store's place cannot hold the store queue.
  auto file = sys::open(path, {.no_follow = true, .non_blocking = true});
  if (!file) {
    // A missing file is a success without a value, which load and reload turn into an empty
    // object; other open errors stay failures.
    if (file.error().number == ENOENT) return std::optional<std::string>{};
    if (file.error().number == ELOOP) return fail("the file is a symbolic link, which a store never follows");
    return to_error(file.error());
  }
  // The kind is asked of the open descriptor, not the path, so the file checked is the file read
  // even if the path is replaced meanwhile.
  auto info = sys::fstat(file->get());
  if (!info) return to_error(info.error());
  if (info->kind != sys::FileKind::regular) return fail("the file is not a regular file");
  auto bytes = sys::read_up_to(file->get(), std::numeric_limits<std::uint64_t>::max(),
                               static_cast<std::size_t>(info->size));
  if (!bytes) return to_error(bytes.error());
  return std::optional<std::string>{std::move(*bytes)};
}

}  // namespace

ResourceId next_resource_id() {
  // Counting starts at 1, and 0 would come up only after the 32-bit counter wraps.
  static std::atomic<ResourceId> next{1};
  return next.fetch_add(1);
}

// A NUL is refused because system calls end a path there: "auth.json", NUL, "x" would pass as a
// longer name yet open auth.json.
bool is_plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

bool is_page_store_name(std::string_view name) {
  return std::find(kPageStoreNames.begin(), kPageStoreNames.end(), name) != kPageStoreNames.end();
}

Result<StoreJson> parse_store_file(std::string_view bytes) {
  // A store file may have been saved by an editor that starts it with a byte-order mark; such a file
  // has always loaded, so the mark is passed over rather than refused.
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  auto parsed = parse_json(bytes);
  if (!parsed) return fail("the file is not valid JSON");
  // Valid JSON such as [1] or null stops here, so the key operations can rely on an object.
  if (!parsed->is_object()) return fail("the file does not hold a JSON object");
  // A member named twice keeps its first place and its last value, as the page's stores always read it.
  return to_ordered_json(*parsed);
}

FileStores::FileStores(std::filesystem::path folder, boost::asio::any_io_executor executor,
                       std::chrono::milliseconds delay)
    : folder_(std::move(folder)), executor_(std::move(executor)), delay_(delay) {}

// Nothing is written here: unsaved changes need a flush, save or close beforehand. Handlers still
// queued find their weak reference expired and return.
FileStores::~FileStores() {
  for (auto& [id, store] : stores_) {
    if (store.timer) store.timer->cancel();
  }
}

Result<ResourceId> FileStores::load(std::string_view name, AutoSave auto_save) {
  if (!is_plain_file_name(name))
    return fail("a store needs a plain file name, not \"" + std::string(name) + "\"");
  if (!is_page_store_name(name))
    return fail("\"" + std::string(name) +
                "\" is not one of the page's stores (settings.json, auth.json, updates.json)");
  // Held from the lookup to the insertion, so two threads loading one name cannot both register a
  // store for it.
  std::lock_guard guard(lock_);
  for (const auto& [id, store] : stores_) {
    if (store.name == name) return id;
  }
  const auto path = folder_ / std::string(name);
  auto bytes = read_store_file(path);
  if (!bytes) return fail("could not load the store " + std::string(name) + ": " + bytes.error().text);
  // Starts as an object because a default JSON value is null, which a missing file would otherwise
  // leave in the store.
  StoreJson data = StoreJson::object();
  if (*bytes) {
    auto parsed = parse_store_file(**bytes);
    if (!parsed) return fail("could not load the store " + std::string(name) + ": " + parsed.error().text);
    data = std::move(*parsed);
  }
  // Taken only once reading and parsing have succeeded, so a failed load registers nothing and can
  // be tried again.
  const ResourceId id = next_resource_id();
  Store store{std::string(name), std::move(data), auto_save, false, nullptr};
  if (auto_save == AutoSave::yes) store.timer = std::make_unique<boost::asio::steady_timer>(executor_);
  stores_.emplace(id, std::move(store));
  return id;
}

std::optional<ResourceId> FileStores::find(std::string_view name) const {
  std::lock_guard guard(lock_);
  for (const auto& [id, store] : stores_) {
    if (store.name == name) return id;
  }
  return std::nullopt;
}

// The pointer is good only while the lock is held and the store stays in the map; inserting other
// stores does not move it.
FileStores::Store* FileStores::find_store(ResourceId id) {
  auto it = stores_.find(id);
  return it == stores_.end() ? nullptr : &it->second;
}

const FileStores::Store* FileStores::find_store(ResourceId id) const {
  auto it = stores_.find(id);
  return it == stores_.end() ? nullptr : &it->second;
}

Result<std::optional<StoreJson>> FileStores::get(ResourceId id, std::string_view key) const {
  std::lock_guard guard(lock_);
  const Store* store = find_store(id);
  if (!store) return fail(unknown_store(id));
  auto it = store->data.find(key);
  // An absent key is a success holding no value, distinct from a key whose stored value is JSON
  // null.
  if (it == store->data.end()) return std::optional<StoreJson>();
  return std::optional<StoreJson>(*it);
}

Result<void> FileStores::set(ResourceId id, std::string_view key, StoreJson value) {
  std::lock_guard guard(lock_);
  Store* store = find_store(id);
  if (!store) return fail(unknown_store(id));
  // An existing key keeps its place and a new one goes last. Setting an equal value still counts
  // as a change.
  store->data[std::string(key)] = std::move(value);
  changed(id, *store);
  return {};
}

Result<bool> FileStores::erase(ResourceId id, std::string_view key) {
  std::lock_guard guard(lock_);
  Store* store = find_store(id);
  if (!store) return fail(unknown_store(id));
  const bool removed = store->data.erase(std::string(key)) > 0;
  // Erasing an absent key leaves the store clean and does not postpone a pending write.
  if (removed) changed(id, *store);
  return removed;
}

Result<bool> FileStores::has(ResourceId id, std::string_view key) const {
  std::lock_guard guard(lock_);
  const Store* store = find_store(id);
  if (!store) return fail(unknown_store(id));
  return store->data.contains(key);
}

Result<StoreJson> FileStores::contents(ResourceId id) const {
  std::lock_guard guard(lock_);
  const Store* store = find_store(id);
  if (!store) return fail(unknown_store(id));
  // Returns a copy, since the stored object may change as soon as the lock is released.
  return store->data;
}

Result<void> FileStores::clear(ResourceId id) {
  std::lock_guard guard(lock_);
  Store* store = find_store(id);
  if (!store) return fail(unknown_store(id));
  store->data = StoreJson::object();
  changed(id, *store);
  return {};
}

Result<void> FileStores::reload(ResourceId id) {
  std::lock_guard guard(lock_);
  Store* store = find_store(id);
  if (!store) return fail(unknown_store(id));
  auto bytes = read_store_file(folder_ / store->name);
  if (!bytes) return fail("could not reload the store " + store->name + ": " + bytes.error().text);
  StoreJson data = StoreJson::object();
  if (*bytes) {
    auto parsed = parse_store_file(**bytes);
    if (!parsed) return fail("could not reload the store " + store->name + ": " + parsed.error().text);
    data = std::move(*parsed);
  }
  // Reached only after the file was read and parsed. Unsaved changes are dropped with the old
  // content, so the dirty mark goes too and a pending auto-save has nothing to write.
  store->data = std::move(data);
  store->dirty = false;
  if (store->timer) store->timer->cancel();
  return {};
}

Result<void> FileStores::save(ResourceId id) {
  std::lock_guard guard(lock_);
  Store* store = find_store(id);
  if (!store) return fail(unknown_store(id));
  // Writes even a clean store. A pending timer is left running and finds nothing dirty when it
  // fires.
  return write(*store);
}

Result<bool> FileStores::close(ResourceId id) {
  std::lock_guard guard(lock_);
  Store* store = find_store(id);
  if (!store) return false;
  if (store->timer) store->timer->cancel();
  Result<void> written{};
  if (store->dirty) written = write(*store);
  // Must follow the write, which still uses the store. The store is forgotten even when that write
  // failed, and the error is then returned in place of true.
  stores_.erase(id);
  if (!written) return written.error();
  return true;
}

void FileStores::flush() {
  std::lock_guard guard(lock_);
  // Never reset. A timer handler already waiting for the lock sees it and leaves the writing to
  // this loop.
  flushed_ = true;
  for (auto& [id, store] : stores_) {
    if (store.timer) store.timer->cancel();
    if (!store.dirty) continue;
    // A failed store stays dirty, and the loop goes on to the others.
    if (auto written = write(store); !written) log_problem("store", written.error().text);
  }
}

Result<void> FileStores::write(Store& store) {
  if (auto made = create_private_dir(folder_); !made)
    return fail("could not save the store " + store.name + ": " + made.error().text);
  if (auto written = write_file_atomically(folder_ / store.name, write_json_indented(store.data) + "\n");
      !written)
    return fail("could not save the store " + store.name + ": " + written.error().text);
  // Cleared only after the file is in place, so a failure leaves the changes pending for a later
  // write.
  store.dirty = false;
  return {};
}

void FileStores::changed(ResourceId id, Store& store) {
  store.dirty = true;
  if (store.auto_save == AutoSave::no || flushed_ || !store.timer) return;
  // Each change pushes the write back, so a burst of changes costs one write.
  store.timer->expires_after(delay_);
  // Setting a new expiry cancels the earlier wait: with a 100 ms delay, changes at 0, 60 and 120
  // ms give one write at about 220 ms. The handler carries the id, not the store's address,
  // because the store may be closed before it runs.
  store.timer->async_wait([weak = weak_from_this(), id](const boost::system::error_code& ec) {
    if (ec) return;
    auto self = weak.lock();
    if (!self) return;
    // Declared after self, so the mutex is released before what may be the last reference to its
    // owner goes.
    std::lock_guard guard(self->lock_);
    Store* current = self->find_store(id);
    // Cancelling cannot recall a handler already queued with success, so the store is looked up
    // afresh and its state checked again.
    if (!current || !current->dirty || self->flushed_) return;
    if (auto written = self->write(*current); !written) log_problem("store", written.error().text);
  });
}

}  // namespace zentravo::platform
