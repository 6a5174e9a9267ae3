// The program's version, from the build.
namespace vocarin {
const char* version() { return VOCARIN_VERSION; }
}  // namespace vocarin
