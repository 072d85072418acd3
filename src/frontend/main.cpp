// main.cpp - program entry
#include "frontend/frontend.h"

int main(int argc, char** argv) { return kwx_main(argc, argv); }
