# Libraries of the whole tree, found once. Areas link the imported targets.
find_package(ggml REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)

# ggml's backends are modules loaded at run time from its packaged folder.
if(NOT DEFINED GGML_BACKEND_DIR OR GGML_BACKEND_DIR STREQUAL "")
  message(FATAL_ERROR "ggml did not report GGML_BACKEND_DIR")
endif()
message(STATUS "ggml backend folder: ${GGML_BACKEND_DIR}")
