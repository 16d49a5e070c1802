// gbasis: the tool (gbasis.cpp) with the single-process computation over Q.
#include "tool.h"

int main(int argc, char **argv) { return tool_main(argc, argv, modular_groebner); }
