/* A planted "backend module": it exports ggml_backend_score with a fixed
 * value and no backend at all. When opened it leaves a marker file named
 * after itself in $VOCARIN_PLANTED_MARKERS, so tests see which modules the
 * engine opened. */
#include <stdio.h>
#include <stdlib.h>

#ifndef PLANT_NAME
#error "PLANT_NAME must name the module"
#endif

__attribute__((constructor)) static void planted_opened(void) {
  const char* dir = getenv("VOCARIN_PLANTED_MARKERS");
  if (dir == NULL || dir[0] == '\0') return;
  char path[4096];
  snprintf(path, sizeof path, "%s/%s", dir, PLANT_NAME);
  FILE* f = fopen(path, "a");
  if (f != NULL) fclose(f);
}

#ifdef PLANT_SCORE
__attribute__((visibility("default"))) int ggml_backend_score(void) { return PLANT_SCORE; }
#endif
