/*
 * Opens sessions for the voice-activity, language-identification and diarization roles. Each
 * opener clears the out pointer, finds the role's table through the model's descriptor, lets the
 * family create the session and attaches the model and thread count. The out pointer is set last,
 * so it stays null on every failure after that first step. A session holds a plain pointer to its
 * model, which must stay alive while the session is in use.
 */
#include "roles.hpp"

namespace transcribe {

transcribe_status vad_session_open(const transcribe_model* model, int32_t n_threads, transcribe_vad_session** out) {
  if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  if (model == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const transcribe_vad_ops* ops = model->arch != nullptr ? model->arch->vad_ops : nullptr;
  // The role bit and the table are both needed: a family may fill the table while this particular
  // model lacks the role.
  if ((model->roles & TRANSCRIBE_ROLE_VAD) == 0 || ops == nullptr || ops->create_session == nullptr ||
      ops->reset_session == nullptr || ops->process == nullptr)
    return TRANSCRIBE_ERR_ROLE_NOT_SERVED;
  transcribe_vad_session* session = ops->create_session();
  if (session == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  session->model = model;
  session->n_threads = n_threads;
  // The reset follows the attachment, so a hook that reads the session's model finds it, and the
  // first process call starts from a cleared stream.
  ops->reset_session(session);
  *out = session;
  return TRANSCRIBE_OK;
}

transcribe_status langid_session_open(const transcribe_model* model, int32_t n_threads,
                                      transcribe_langid_session** out) {
  if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  if (model == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const transcribe_langid_ops* ops = model->arch != nullptr ? model->arch->langid_ops : nullptr;
  // The labels slot is not part of this test, so a session can open without it.
  if ((model->roles & TRANSCRIBE_ROLE_LANGID) == 0 || ops == nullptr || ops->create_session == nullptr ||
      ops->identify == nullptr)
    return TRANSCRIBE_ERR_ROLE_NOT_SERVED;
  transcribe_langid_session* session = ops->create_session();
  if (session == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  session->model = model;
  session->n_threads = n_threads;
  *out = session;
  return TRANSCRIBE_OK;
}

transcribe_status diarize_session_open(const transcribe_model* model, int32_t n_threads,
                                       transcribe_diarize_session** out) {
  if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  if (model == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const transcribe_diarize_ops* ops = model->arch != nullptr ? model->arch->diarize_ops : nullptr;
  if ((model->roles & TRANSCRIBE_ROLE_DIARIZE) == 0 || ops == nullptr || ops->create_session == nullptr ||
      ops->diarize == nullptr)
    return TRANSCRIBE_ERR_ROLE_NOT_SERVED;
  transcribe_diarize_session* session = ops->create_session();
  if (session == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  session->model = model;
  session->n_threads = n_threads;
  *out = session;
  return TRANSCRIBE_OK;
}

}  // namespace transcribe
