/*
 * Passes the process arguments to olvast_main, which starts the engine.
 */
#include "dgram/olvast/olvast.h"

int main(int argc, char** argv) { olvast_main(argc, argv); }
