/*
 * Builds the model list from the catalog, the files on disk and a map of download states, and
 * turns the reports of a download into state changes and events. The disk alone decides whether an
 * id resolves to a path; the states only shape what the list shows. A running download is known by
 * its token, kept in a second map with its own mutex, so deletion asks the tokens and not the
 * states. Methods copy what they need under a lock and let it go before they read files or send.
 * The command methods at the end pass on a shared pointer to the manager, which therefore has to
 * come from `create`.
 */
#include "models/manager/manager.hpp"

#include <algorithm>

#include "lib/base/wire/utf8.hpp"
#include "models/mod/commands.hpp"

namespace vocarin::models {

namespace fs = std::filesystem;
using platform::files::FileKind;

namespace {

constexpr auto kRetryDelay = std::chrono::seconds(1);

// A custom file name that names exactly one file of the custom folder: not
// empty, not a folder reference, no separator of either system and no NUL.
bool is_plain_file_name(std::string_view name) {
  // The explicit length 3 keeps the NUL in the set. Built from the literal alone, the view would
  // stop before it, and a name with a NUL inside would pass.
  return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string_view("/\\\0", 3)) ==
                                                                std::string_view::npos;
}

// The display name of a custom file: its name without every trailing
// ".gguf" (letter case as written).
std::string custom_display_name(std::string name) {
  // The loop takes one suffix at a time: "z.gguf.gguf" becomes "z.gguf", then "z". "A.GGUF" stays
  // whole, as the comparison respects case, and a name that is only the suffix would come back
  // empty.
  constexpr std::string_view suffix = ".gguf";
  while (name.ends_with(suffix)) name.resize(name.size() - suffix.size());
  return name;
}

// Appends to the whole name instead of replacing the extension: "a.gguf" gives "a.gguf.partial".
// Listing and deletion both get the name here, so a change reaches both.
fs::path partial_path(const fs::path& file) {
  fs::path partial = file;
  partial += ".partial";
  return partial;
}

}  // namespace

DownloadProgress DownloadProgress::of(std::string model_id, std::uint64_t downloaded, std::uint64_t total,
                                      std::optional<double> bytes_per_sec) {
  DownloadProgress p;
  p.bytes_per_sec = bytes_per_sec;
  p.model_id = std::move(model_id);
  p.downloaded = downloaded;
  p.total = total;
  // Both counts become doubles before the division, since whole-number division would give 0 for
  // an unfinished download. 5 of 10 gives 50; a zero total is caught first because 0 ÷ 0 would be
  // NaN.
  p.percentage = total == 0 ? 0.0 : static_cast<double>(downloaded) / static_cast<double>(total) * 100.0;
  return p;
}

// The prefix is put before the bare file name, so `resolve_model_path` gets the name back by
// cutting the prefix off. Bytes that were replaced cannot be recovered from the id.
std::string custom_model_id(std::string_view file_name) {
  return std::string(kCustomPrefix) + protocol::sanitize_utf8(file_name);
}

EventFunction event_function(events::ModelEventSink sink) {
  // The closure owns the sink and is not mutable, so the sink is called as a const object. It must
  // accept both alternatives of the variant, because `visit` hands it the concrete event.
  return [sink = std::move(sink)](const ModelEvent& event) {
    std::visit([&](const auto& payload) { sink(payload); }, event);
  };
}

std::expected<std::shared_ptr<ModelManagerImpl>, std::string> ModelManagerImpl::create(EventFunction events,
                                                                                       fs::path models_dir,
                                                                                       Catalog catalog,
                                                                                       ManagerOptions options) {
  // A null `files` falls back to the real file system, and the constructor repeats the same
  // choice. The folders are made before the object exists, so a manager is never handed out
  // without them.
  auto& files = options.files ? *options.files : platform::files::real_files();
  if (auto made = files.create_folders(models_dir / "custom"); !made) return std::unexpected(made.error().message);
  // `make_shared` cannot reach the private constructor, hence the plain `new`. Ownership by a
  // shared pointer is what makes `shared_from_this` work in the command methods.
  return std::shared_ptr<ModelManagerImpl>(
      new ModelManagerImpl(std::move(events), std::move(models_dir), std::move(catalog), std::move(options)));
}

// `custom_dir_` is built from the member `models_dir_`, not from the parameter, which has been
// moved from by then. This relies on `models_dir_` being declared first in the class.
ModelManagerImpl::ModelManagerImpl(EventFunction events, fs::path models_dir, Catalog catalog,
                                   ManagerOptions options)
    : models_dir_(std::move(models_dir)),
      custom_dir_(models_dir_ / "custom"),
      catalog_(std::move(catalog)),
      events_(std::move(events)),
      files_(options.files ? *options.files : platform::files::real_files()),
      download_(std::move(options.download)),
      retry_delay_ns_(std::chrono::nanoseconds(kRetryDelay).count()) {}

// An empty event function is allowed and drops the event. The handler runs on the caller's thread,
// and the methods that send hold no manager lock at that point, so it may call back into the
// manager.
void ModelManagerImpl::send(const ModelEvent& event) const {
  if (events_) events_(event);
}

// ------------------------------------------------------------------ files

bool ModelManagerImpl::is_model_file_ready(const CatalogModel& model) {
  // A metadata error, an absent file included, counts as not ready. Only the length is compared,
  // not the content: against 10 expected bytes, files of 9 and 11 bytes both fail.
  auto meta = files_.metadata(models_dir_ / model.file.filename, true);
  return meta && meta->length == model.file.size_bytes;
}

std::optional<fs::path> ModelManagerImpl::resolve_model_path(const std::string& model_id) {
  // The prefix is matched with its case, so "Custom:x.gguf" is looked up in the catalog instead.
  // An id with the prefix never falls back to the catalog when its file is refused.
  if (model_id.size() >= kCustomPrefix.size() && model_id.starts_with(kCustomPrefix)) {
    const std::string_view rest = std::string_view(model_id).substr(kCustomPrefix.size());
    // Checked before a path is built: joining "../x.gguf" to the custom folder would name a file
    // outside it. An id that is only the prefix leaves an empty name and ends here too.
    if (!is_plain_file_name(rest)) return std::nullopt;
    fs::path candidate = custom_dir_ / std::string(rest);
    // A link is refused: the engine loads only what is really in the folder.
    auto meta = files_.metadata(candidate, false);
    // Since links are not followed, a link reports its own kind and fails this test, as a folder
    // does.
    if (meta && meta->kind == FileKind::regular) return candidate;
    return std::nullopt;
  }
  const CatalogModel* model = catalog_.find(model_id);
  if (!model) return std::nullopt;
  if (!is_model_file_ready(*model)) return std::nullopt;
  return models_dir_ / model->file.filename;
}

std::optional<ModelCapabilities> ModelManagerImpl::catalog_capabilities(const std::string& model_id) const {
  if (const CatalogModel* model = catalog_.find(model_id)) return model->capabilities;
  return std::nullopt;
}

// `states` is the copy made by `list_models`, so no lock is held while this reads the disk. The
// branches at the end are in order of precedence, and swapping them changes what the user sees.
ModelInfo ModelManagerImpl::catalog_info(const CatalogModel& model,
                                         const std::unordered_map<std::string, DownloadState>& states,
                                         const std::string& selected) {
  ModelInfo info;
  info.id = model.id;
  info.name = model.name;
  info.description = model.description;
  info.family = model.family;
  info.parameters = model.parameters;
  info.license = model.license;
  info.languages = model.languages;
  info.capabilities = model.capabilities;
  info.quant = model.quant;
  info.size_bytes = static_cast<double>(model.file.size_bytes);
  info.is_custom = false;
  info.is_selected = model.id == selected;

  // Asked once and reused, so the byte count and the status of one entry agree even if the file
  // changes meanwhile.
  const bool ready = is_model_file_ready(model);
  const std::uint64_t partial =
      ready ? 0 : platform::files::regular_file_length(files_, partial_path(models_dir_ / model.file.filename));
  info.downloaded_bytes = ready ? info.size_bytes : static_cast<double>(partial);

  const auto state = states.find(model.id);
  // A running download outranks the file: a file of full length with the state Verifying shows as
  // verifying, not ready.
  if (state != states.end() && state->second.kind == DownloadState::Kind::Downloading) {
    info.status = ModelStatus::downloading;
  } else if (state != states.end() && state->second.kind == DownloadState::Kind::Verifying) {
    info.status = ModelStatus::verifying;
  } else if (ready) {
    // A finished file outranks an old failure. The Failed state may still be in the map, but its
    // text is not shown.
    info.status = ModelStatus::ready;
  } else if (state != states.end()) {
    // The first branches took Downloading and Verifying, so the state left here can only be
    // Failed.
    info.status = ModelStatus::failed;
    info.error = state->second.error;
  } else {
    // A finished-name file of the wrong length ends up here as well: missing when the model is
    // selected, remote otherwise.
    info.status = info.is_selected ? ModelStatus::missing : ModelStatus::remote;
  }
  return info;
}

std::vector<ModelInfo> ModelManagerImpl::list_models(const std::string& selected_model) {
  std::unordered_map<std::string, DownloadState> states;
  {
    // Copying the whole map keeps the lock short, as the file reads below may be slow. It also
    // gives all entries the states of one moment.
    std::lock_guard lock(states_mutex_);
    states = download_states_;
  }
  std::vector<ModelInfo> list;
  list.reserve(catalog_.models.size());
  for (const auto& model : catalog_.models) list.push_back(catalog_info(model, states, selected_model));

  auto listing = files_.list_folder(custom_dir_);
  // A custom folder that cannot be listed costs only the custom entries; the caller sees no error.
  if (!listing) return list;
  std::vector<platform::files::FolderEntry> custom;
  for (auto& entry : *listing) {
    if (is_custom_model_file(entry)) custom.push_back(std::move(entry));
  }
  // Sorts by the file name as it is on disk, before any repair or shortening, so "A.GGUF" comes
  // before "a.gguf".
  std::stable_sort(custom.begin(), custom.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  for (const auto& entry : custom) {
    ModelInfo info;
    info.id = custom_model_id(entry.name);
    info.name = custom_display_name(protocol::sanitize_utf8(entry.name));
    info.description = std::string(kCustomDescription);
    info.family = "custom";
    // No expected size exists for a custom file, so its present length serves as both sizes and it
    // counts as ready.
    info.size_bytes = static_cast<double>(entry.length);
    info.downloaded_bytes = info.size_bytes;
    info.status = ModelStatus::ready;
    info.is_custom = true;
    info.is_selected = info.id == selected_model;
    list.push_back(std::move(info));
  }
  return list;
}

// ----------------------------------------------------------------- states

void ModelManagerImpl::set_download_state(const std::string& model_id, std::optional<DownloadState> state) {
  std::lock_guard lock(states_mutex_);
  if (state) {
    // Replaces an earlier state entirely, so a new Downloading also drops the error text of the
    // last failure.
    download_states_.insert_or_assign(model_id, std::move(*state));
  } else {
    download_states_.erase(model_id);
  }
}

std::optional<DownloadState> ModelManagerImpl::download_state(const std::string& model_id) const {
  std::lock_guard lock(states_mutex_);
  auto it = download_states_.find(model_id);
  if (it == download_states_.end()) return std::nullopt;
  // Returned by value: a reference into the map could dangle once the lock is released.
  return it->second;
}

void ModelManagerImpl::report_download(const std::string& model_id, const DownloadPhase& phase) {
  switch (phase.kind) {
    case DownloadPhase::Kind::Progress: {
      const auto& p = phase.progress;
      // The event takes its id from the progress record, not from the `model_id` argument, so the
      // caller must give the same id in both.
      send(ModelDownloadProgressEvent{p.model_id, static_cast<double>(p.downloaded), static_cast<double>(p.total),
                                      p.percentage, p.bytes_per_sec});
      return;
    }
    case DownloadPhase::Kind::Verifying:
      // The state is stored before the event goes out, so a listener that fetches the list in
      // response already sees verifying.
      set_download_state(model_id, DownloadState::Verifying());
      send(ModelStateEvent{model_id, ModelEventKind::verifying, std::nullopt});
      return;
    case DownloadPhase::Kind::Downloading:
      set_download_state(model_id, DownloadState::Downloading());
      return;
  }
}

void ModelManagerImpl::emit_model_state(const std::string& model_id, ModelEventKind kind,
                                        std::optional<std::string> error) {
  send(ModelStateEvent{model_id, kind, std::move(error)});
}

std::string ModelManagerImpl::fail_download(const std::string& model_id, std::string error) {
  // State before event, as for verifying. The text is copied each time because the caller gets it
  // back at the end.
  set_download_state(model_id, DownloadState::Failed(error));
  send(ModelStateEvent{model_id, ModelEventKind::failed, error});
  return error;
}

// ----------------------------------------------------------------- tokens

bool ModelManagerImpl::register_download_token(const std::string& model_id, CancelToken token) {
  std::lock_guard lock(tokens_mutex_);
  // `try_emplace` leaves an existing token in place, so a refused second download cannot cut off
  // the first one from `cancel_download`.
  return download_tokens_.try_emplace(model_id, std::move(token)).second;
}

void ModelManagerImpl::remove_download_token(const std::string& model_id) {
  std::lock_guard lock(tokens_mutex_);
  // As long as the entry stays, deletion is refused and a new registration fails, so a download
  // has to come here however it ends.
  download_tokens_.erase(model_id);
}

bool ModelManagerImpl::is_downloading(const std::string& model_id) const {
  std::lock_guard lock(tokens_mutex_);
  return download_tokens_.contains(model_id);
}

void ModelManagerImpl::cancel_download(const std::string& model_id) {
  std::lock_guard lock(tokens_mutex_);
  // Wake callbacks run inside this call with the tokens lock held; one that asked `is_downloading`
  // would lock the same mutex twice. The token stays in the map until `remove_download_token`.
  if (auto it = download_tokens_.find(model_id); it != download_tokens_.end()) it->second.cancel();
}

// --------------------------------------------------------------- deletion

std::expected<void, std::string> ModelManagerImpl::delete_model_file(const std::string& model_id) {
  // Comes before any change, so a refusal leaves files, state and listeners untouched.
  if (is_downloading(model_id)) return std::unexpected(std::string(kDownloadRunning));

  if (model_id.starts_with(kCustomPrefix)) {
    // Going through the resolver applies the same name and link rules to deletion as to loading. A
    // custom file that is already gone is an error here, unlike a catalog file below.
    auto path = resolve_model_path(model_id);
    if (!path) return std::unexpected(std::string(kModelNotFound));
    if (auto removed = files_.remove_file(*path); !removed) return std::unexpected(removed.error().message);
  } else {
    const CatalogModel* model = catalog_.find(model_id);
    if (!model) return std::unexpected(std::string(kUnknownModel));
    const fs::path file = models_dir_ / model->file.filename;
    // An absent file counts as removed, so deleting a catalog model with neither file succeeds.
    // Another error returns at once, before the state is cleared or an event sent.
    for (const fs::path& path : {file, partial_path(file)}) {
      auto removed = files_.remove_file(path);
      if (!removed && !removed.error().not_found())
        return std::unexpected(std::string(kRemoveFailed) + removed.error().message);
    }
  }
  // Clears a leftover Failed too, so the model is listed as remote, or as missing while selected.
  set_download_state(model_id, std::nullopt);
  send(ModelStateEvent{model_id, ModelEventKind::deleted, std::nullopt});
  return {};
}

// --------------------------------------------------------------- commands

void ModelManagerImpl::get_models(const desktop::AppHandle& app,
                                  std::function<void(std::expected<std::vector<ModelInfo>, std::string>)> done) {
  // The command receives a shared pointer, which keeps the manager alive for as long as the
  // command holds it.
  get_models_command(app, shared_from_this(), std::move(done));
}

void ModelManagerImpl::download_model(const desktop::AppHandle& app, std::string model_id, Done done) {
  download_model_command(app, shared_from_this(), std::move(model_id), std::move(done));
}

void ModelManagerImpl::download_and_select_model(const desktop::AppHandle& app, std::string model_id, Done done) {
  download_and_select_model_command(app, shared_from_this(), std::move(model_id), std::move(done));
}

void ModelManagerImpl::delete_model(const desktop::AppHandle& app, std::string model_id, Done done) {
  delete_model_command(app, shared_from_this(), std::move(model_id), std::move(done));
}

}  // namespace vocarin::models
