// Entry point of `blockctl`.
#include "blockctl/manager.h"

int main(int argc, char** argv) { return blockctl::run(argc, argv); }
