// sarnex: the gateway control daemon.
#include "sarnex/daemon.h"

int main(int argc, char** argv) { sarnex_main(argc, argv); }
