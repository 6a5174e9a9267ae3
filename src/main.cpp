// Vocarin's entry point. The desktop and worker roles arrive with the
// application core; until then the program only tells its version.
#include <cstdio>

namespace vocarin {
const char* version();
}

int main() {
  std::printf("Vocarin %s\n", vocarin::version());
  return 0;
}
