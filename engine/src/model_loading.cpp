/*
 * Loads a model file: it reads the first four bytes, picks a family from the registry and hands
 * over to that family's loader. Files with the legacy magic go to load_legacy by path; everything
 * else is opened as GGUF, and its metadata is gathered in a LoadContext for the loader. Both
 * routes end in check_loaded_model. load_model_file wraps the whole run and frees a model that was
 * stored before a later step failed.
 */
#include "model_loading.hpp"

#include "backends.hpp"
#include "c_interface.hpp"
#include "log.hpp"
#include "model.hpp"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

namespace transcribe {
namespace {

constexpr uint32_t kLegacyMagic = 0x67676D6C;
constexpr const char* kEntry = "transcribe_model_load_file";
// The longest name after the legacy magic that a family could claim; the
// read stops there.
constexpr uint32_t kLegacyNameMax = 64;

struct FileCloser {
  void operator()(std::FILE* f) const noexcept {
    if (f != nullptr) std::fclose(f);
  }
};

// Assembles the bytes in little-endian order whatever the host's order: 01 02 00 00 reads as 513.
// Returns false on a short read and leaves value unchanged.
bool read_u32(std::FILE* f, uint32_t& value) {
  unsigned char b[4];
  if (std::fread(b, 1, 4, f) != 4) return false;
  value = uint32_t{b[0]} | (uint32_t{b[1]} << 8) | (uint32_t{b[2]} << 16) | (uint32_t{b[3]} << 24);
  return true;
}

// The family that takes a legacy file carrying `name` after the magic: the
// one whose legacy name it is, else the one whose legacy loader has no name.
const transcribe_arch* legacy_arch(ArchRegistry registry, const std::string& name) {
  const transcribe_arch* unnamed = nullptr;
  for (const transcribe_arch* arch : registry) {
    if (arch == nullptr || arch->load_legacy == nullptr) continue;
    if (arch->legacy_name == nullptr) {
      // Only the first family without a legacy name is remembered, so registry order decides
      // between several. The search goes on after it because an exact name further along takes
      // precedence.
      if (unnamed == nullptr) unnamed = arch;
    } else if (!name.empty() && name == arch->legacy_name) {
      return arch;
    }
  }
  return unnamed;
}

// All three hooks are needed, since a stream that could begin but not be fed or finalised would be
// of no use.
bool has_stream_hooks(const transcribe_arch& arch) {
  return arch.begin_stream != nullptr && arch.feed_stream != nullptr && arch.finalize_stream != nullptr;
}

// The role check and the stream-flag check of every loaded model.
transcribe_status check_loaded_model(transcribe_model* model) {
  const transcribe_status status = check_arch_roles(model);
  if (status != TRANSCRIBE_OK) return status;
  // A missing hook only costs the streaming flag and logs a warning; the model still loads and can
  // be used for everything else.
  if (model->caps.supports_streaming != 0 && !has_stream_hooks(*model->arch)) {
    model->caps.supports_streaming = 0;
    transcribe_log(TRANSCRIBE_LOG_WARN,
                   "transcribe_model_load_file: arch '%s' has no stream hooks; supports_streaming cleared",
                   model->arch->name != nullptr ? model->arch->name : "(unknown)");
  }
  return TRANSCRIBE_OK;
}

transcribe_status load_impl(const char* path, const transcribe_load_params* params, transcribe_model** out,
                            const LoadSeams& seams) {
  ensure_ggml_time_init();
  ensure_default_backends();
  // Has to be tested before the next statement writes through it. From there on *out is either
  // null or what a family loader stored, and the later checks rely on that.
  if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  if (path == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;

  transcribe_load_params p;
  // Defaults go in first and the caller's fields are copied over them, so fields that a shorter,
  // older struct does not have keep their defaults. A null params means defaults throughout.
  transcribe_load_params_init(&p);
  if (params != nullptr) {
    if (params->struct_size < 24) return TRANSCRIBE_ERR_STRUCT_SIZE;
    copy_struct_in(p, *params);
    // The copy may bring in the caller's smaller size; loaders receive this local struct and have
    // to see its full size.
    p.struct_size = sizeof p;
  }
  p.no_mmap = p.no_mmap != 0 ? 1 : 0;

  // The test relies on AUTO being the lowest and ROCM the highest enumerator, so a backend added
  // after ROCM needs this bound moved.
  if (p.backend_request < TRANSCRIBE_BACKEND_AUTO || p.backend_request > TRANSCRIBE_BACKEND_ROCM) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "transcribe_model_load_file: invalid backend request %d", p.backend_request);
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }

  std::error_code ec;
  // Only a definite absence counts as not found. If the question itself fails, for example for
  // lack of permission, ec is set and the fopen below reports the failure as a load error.
  if (!std::filesystem::exists(std::filesystem::path(path), ec) && !ec) return TRANSCRIBE_ERR_FILE_NOT_FOUND;

  {
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path, "rb"));
    uint32_t magic = 0;
    if (file == nullptr || !read_u32(file.get(), magic)) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "transcribe_model_load_file: cannot read %s", path);
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    if (magic == kLegacyMagic) {
      uint32_t length = 0;
      std::string name;
      // The length is checked before the string is resized, so a corrupt value cannot cause a
      // large allocation. A length above 64 or a short read leaves the name empty, and then only a
      // family without a legacy name can take the file.
      if (read_u32(file.get(), length) && length <= kLegacyNameMax) {
        name.resize(length);
        if (std::fread(name.data(), 1, length, file.get()) != length) name.clear();
      }
      // Closes the handle before the family loader is given the path.
      file.reset();
      const transcribe_arch* arch = legacy_arch(seams.registry, name);
      if (arch == nullptr) {
        transcribe_log(TRANSCRIBE_LOG_ERROR,
                       "transcribe_model_load_file: legacy model files of this kind are not available in this "
                       "engine build");
        return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
      }
      // A legacy model meets the same post-load checks as a GGUF one: its
      // loader sets no roles, and roles 0 become ASR there.
      const transcribe_status status = arch->load_legacy(path, &p, out);
      // A loader may return OK without a model; that status is passed on unchanged, as there is
      // nothing to check.
      if (status != TRANSCRIBE_OK || *out == nullptr) return status;
      return check_loaded_model(*out);
    }
  }

  transcribe_status status = TRANSCRIBE_OK;
  {
    LoadContext ctx;
    status = open_model_gguf(ctx, path);
    if (status != TRANSCRIBE_OK) return status;
    const transcribe_arch* arch = find_arch(seams.registry, ctx.arch.c_str());
    if (arch == nullptr) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "transcribe_model_load_file: unsupported architecture '%s'",
                     ctx.arch.c_str());
      return TRANSCRIBE_ERR_UNSUPPORTED_ARCH;
    }
    // A family can be registered without a loader. That gives a different status from an unknown
    // architecture, so callers can tell the two apart.
    if (arch->load == nullptr) {
      transcribe_log(TRANSCRIBE_LOG_ERROR,
                     "transcribe_model_load_file: architecture '%s' is not available in this engine build",
                     ctx.arch.c_str());
      return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
    }
    status = arch->load(&ctx, &p, out);
    // Copied because the context ends with this block while the model lives on. For the same
    // reason a loader must not keep pointers into ctx. The assignment replaces whatever metadata
    // the loader set itself.
    if (status == TRANSCRIBE_OK && *out != nullptr) (*out)->metadata = ctx.kv;
  }
  if (status != TRANSCRIBE_OK || *out == nullptr) return status;
  return check_loaded_model(*out);
}

}  // namespace

transcribe_status open_model_gguf(LoadContext& ctx, const char* path) {
  ctx.path = path != nullptr ? path : "";
  std::error_code ec;
  if (path == nullptr || (!std::filesystem::exists(std::filesystem::path(path), ec) && !ec))
    return TRANSCRIBE_ERR_FILE_NOT_FOUND;
  gguf_init_params params{};
  // With no_alloc set and no ggml context requested, only the header, key-values and tensor
  // descriptions are read; tensor data stays on disk.
  params.no_alloc = true;
  params.ctx = nullptr;
  ctx.gguf.reset(gguf_init_from_file(path, params));
  if (ctx.gguf == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "transcribe_model_load_file: %s is not a readable GGUF file", path);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  const gguf_context* g = ctx.gguf.get();
  ctx.indexes.add(g);
  const int64_t arch_id = gguf_find_key(g, "general.architecture");
  // The type is tested before the value is fetched because gguf_get_val_str asserts on any type
  // but string, which would end the process and not return an error.
  if (arch_id < 0 || gguf_get_kv_type(g, arch_id) != GGUF_TYPE_STRING) {
    transcribe_log(TRANSCRIBE_LOG_ERROR,
                   "transcribe_model_load_file: required KV \"general.architecture\" missing or wrong type");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  ctx.arch = gguf_get_val_str(g, arch_id);
  const int64_t variant_id = gguf_find_key(g, "stt.variant");
  // Absence is fine and leaves ctx.variant as it was, but a variant of the wrong type rejects the
  // file.
  if (variant_id >= 0) {
    if (gguf_get_kv_type(g, variant_id) != GGUF_TYPE_STRING) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "transcribe_model_load_file: optional KV \"stt.variant\" has wrong type");
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    ctx.variant = gguf_get_val_str(g, variant_id);
  }
  const int64_t n = gguf_get_n_kv(g);
  for (int64_t i = 0; i < n; ++i) {
    // Numbers, booleans and arrays are skipped, so the model's metadata later holds string keys
    // only. emplace keeps the first value should a key occur twice.
    if (gguf_get_kv_type(g, i) != GGUF_TYPE_STRING) continue;
    ctx.kv.emplace(gguf_get_key(g, i), gguf_get_val_str(g, i));
  }
  return TRANSCRIBE_OK;
}

LoadSeams engine_load_seams() { return LoadSeams{arch_registry}; }

// The registry arrives through seams, so a caller can load against another set of families; the C
// entry point below passes the engine's own.
transcribe_status load_model_file(const char* path, const transcribe_load_params* params, transcribe_model** out,
                                  const LoadSeams& seams) {
  const transcribe_status status = guard_status(kEntry, [&] { return load_impl(path, params, out, seams); });
  // Covers failures that come after the loader has stored a model, such as a failed role check.
  // The model is freed and the pointer cleared, so the caller does not receive a model together
  // with an error.
  if (status != TRANSCRIBE_OK && out != nullptr && *out != nullptr) {
    transcribe_model_free(*out);
    *out = nullptr;
  }
  return status;
}

}  // namespace transcribe

extern "C" {

transcribe_status transcribe_model_load_file(const char* path, const transcribe_load_params* params,
                                             transcribe_model** out) {
  return transcribe::load_model_file(path, params, out, transcribe::engine_load_seams());
}

void transcribe_model_free(transcribe_model* model) {
  if (model == nullptr) return;
  // The destructor is virtual, so deleting through the base type also runs the family's own
  // destructor and releases its weights and backends.
  transcribe::guard_teardown("transcribe_model_free", [model] { delete model; });
}

}  // extern "C"
