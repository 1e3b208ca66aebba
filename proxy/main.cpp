// Entry point of `proxy`.
#include "proxy/startup.h"

int main(int argc, char** argv) { return proxy::run(argc, argv); }
