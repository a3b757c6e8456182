/*
 * Process entry: passes the command line to tavrin_main, which never returns.
 */
#include "dgram/tavrin/tavrin.h"

int main(int argc, char** argv) { tavrin_main(argc, argv); }
