// The program's start-up: see startup.h.
#include "velmo/startup.h"

int main(int argc, char** argv) { return velmo::startup::Main(argc, argv); }
