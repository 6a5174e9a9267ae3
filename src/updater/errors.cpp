/*
 * Sorts internal error texts into a few Russian phrases by the words they contain and builds the
 * sentence from them. The groups are tried in order and the first match wins, so their order is
 * part of the result.
 */
#include "updater/errors.hpp"

#include <initializer_list>

#include "text/unicode/unicode.hpp"

namespace vocarin::updater {

namespace {

constexpr std::string_view kNoConnection = "нет связи с сервером обновлений";

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    if (text.find(w) != std::string_view::npos) return true;
  }
  return false;
}

std::string_view error_class(std::string_view error) {
  // The word lists are in lower case, so the text must be lowered first: "Could not fetch" matches
  // only this way.
  const std::string lower = settings::lower_case_key(error);
  // Clear transport words go before the policy and signature groups, so a text holding both
  // "signature" and "timed out" counts as a lost connection.
  if (contains_any(lower, {"sending request", "status code", "timed out"})) return kNoConnection;
  if (contains_any(lower, {"policy"})) return "политика обновлений не принята";
  if (contains_any(lower, {"signature"})) return "подпись обновления не подошла";
  if (contains_any(lower, {"sending request", "dns", "connect", "timed out", "timeout", "network", "status code",
                           "404", "could not fetch"}))
    return kNoConnection;
  return "неизвестная ошибка";
}

}  // namespace

std::string classify_update_error(std::string_view action, std::string_view error) {
  std::string out(action);
  out += ": ";
  out += error_class(error);
  out += ".";
  return out;
}

}  // namespace vocarin::updater
