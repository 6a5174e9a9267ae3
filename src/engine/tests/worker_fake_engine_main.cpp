// The worker role over the fake engine, for the worker's process tests.
#include "engine/worker_main.hpp"

#include <cstdlib>

int main() { std::_Exit(vocarin::worker_main()); }
