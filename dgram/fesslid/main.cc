/*
 * Hands the process arguments to fesslid_main, which never returns.
 */
#include "dgram/fesslid/fesslid.h"

int main(int argc, char** argv) { fesslid_main(argc, argv); }
