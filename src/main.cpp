/*
 * Hands the process arguments to juv::run and returns its exit status.
 */
#include "lib/run.hpp"

int main(int argc, char** argv) { return juv::run(argc, argv); }
