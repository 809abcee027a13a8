/*
 * Hands the command line to model_pack_run and exits with its status.
 */
#include "host/model_pack/model_pack.h"

int main(int argc, char **argv) { return model_pack_run(argc, argv); }
