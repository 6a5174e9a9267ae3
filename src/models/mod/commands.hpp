// The bodies of the model commands get_models, download_model,
// download_and_select_model and delete_model: the order of their steps
// over the model manager, the engine service and the model selection.
// Each answers once through `done`; their disk and engine work runs on the
// blocking pool.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/app.hpp"
#include "models/manager/model_records.hpp"

namespace vocarin::models {

class ModelManagerImpl;

using Answer = std::function<void(std::expected<void, std::string>)>;

// The list for the selected model of the settings.
void get_models_command(const desktop::AppHandle& app, std::shared_ptr<ModelManagerImpl> manager,
                        std::function<void(std::expected<std::vector<ModelInfo>, std::string>)> done);

// The download's own answer (a cancelled download counts as success).
void download_model_command(const desktop::AppHandle& app, std::shared_ptr<ModelManagerImpl> manager,
                            std::string model_id, Answer done);

// The download, then "Модель не скачана" unless a ready file resolves, then
// the model selected.
void download_and_select_model_command(const desktop::AppHandle& app, std::shared_ptr<ModelManagerImpl> manager,
                                       std::string model_id, Answer done);

// Unloads the engine when it holds this model, deletes the model's files
// and clears the selection when it named the model.
void delete_model_command(const desktop::AppHandle& app, std::shared_ptr<ModelManagerImpl> manager,
                          std::string model_id, Answer done);

}  // namespace vocarin::models
