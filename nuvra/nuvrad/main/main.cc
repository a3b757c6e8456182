// nuvrad: the out-of-band login daemon.
#include "nuvra/nuvrad/daemon.h"

int main(int argc, char** argv) { nuvrad_main(argc, argv); }
